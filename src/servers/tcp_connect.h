// The TCP connection an SSH session runs over, made by a deadline: the name
// resolved, then each of its addresses tried in turn in the time left, each
// attempt cut off at the deadline or when the caller gives up.
// Any thread; stateless.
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

// Name resolution is the system resolver's, bounded by its own time-outs
// rather than by `deadline`; a numeric address is not looked up at all.
TcpResult connect_tcp(const std::string& host, int port, SteadyTime deadline, std::stop_token stop = {});

}  // namespace servers
