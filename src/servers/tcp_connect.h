// The TCP connection an SSH session runs over, made by a deadline: the name
// resolved, then each of its addresses tried in turn in the time left, each
// attempt cut off at the deadline or when the caller gives up.
// Any thread; stateless but for the resolver threads it leaves to finish.
#pragma once

#include "servers/socket_cutoff.h"
#include "servers/socket_io.h"

#include <stop_token>
#include <string>

namespace servers {

struct TcpResult {
    Fd fd;            // the connected socket (blocking, TCP_NODELAY); empty on failure
    std::string why;  // on failure: the reason, ready to show
    bool timed_out = false;
    bool stopped = false;  // the caller gave up
};

// A name is asked of the system resolver on a thread of its own, so that a
// resolver that hangs keeps the caller only until `deadline` or the stop; an
// address written as one is not looked up at all.
TcpResult connect_tcp(const std::string& host, int port, SteadyTime deadline, std::stop_token stop = {});

}  // namespace servers
