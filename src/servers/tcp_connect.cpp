#include "servers/tcp_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace servers {

namespace {

using Clock = std::chrono::steady_clock;

struct AddrInfoFree {
    void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

int ms_left(SteadyTime deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
}

// One address: a non-blocking connect, waited for until the deadline; the
// socket is blocking again when it returns.
Fd attempt(const addrinfo& a, SteadyTime deadline, const std::stop_token& stop, TcpResult& r) {
    Fd fd(::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol));
    if (!fd) {
        r.why = std::strerror(errno);
        return {};
    }
    SocketCutoff cutoff(fd.get(), deadline, stop);
    if (::connect(fd.get(), a.ai_addr, a.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            r.why = std::strerror(errno);
            return {};
        }
        while (true) {
            pollfd p{fd.get(), POLLOUT, 0};
            int n = ::poll(&p, 1, ms_left(deadline));
            if (n < 0 && errno == EINTR) continue;
            if (cutoff.was_cut() || n == 0) {
                r.stopped = cutoff.stopped();
                r.timed_out = !r.stopped;
                return {};
            }
            if (n < 0) {
                r.why = std::strerror(errno);
                return {};
            }
            break;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
            r.why = std::strerror(err);
            return {};
        }
    }
    if (cutoff.was_cut()) {
        r.stopped = cutoff.stopped();
        r.timed_out = !r.stopped;
        return {};
    }
    int flags = ::fcntl(fd.get(), F_GETFL, 0);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

TcpResult connect_tcp(const std::string& host, int port, SteadyTime deadline, std::stop_token stop) {
    TcpResult r;
    if (stop.stop_requested()) {
        r.stopped = true;
        r.why = "已取消";
        return r;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        r.why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        return r;
    }
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    for (const addrinfo* a = list.get(); a; a = a->ai_next) {
        if (Clock::now() >= deadline) r.timed_out = true;
        if (stop.stop_requested()) r.stopped = true;
        if (r.timed_out || r.stopped) break;
        try {
            if (Fd fd = attempt(*a, deadline, stop, r)) {
                r.fd = std::move(fd);
                r.why.clear();
                return r;
            }
        } catch (const std::system_error& e) {  // no descriptor for the cutoff, or no watcher thread
            r.why = e.code().message();
        }
        if (r.timed_out || r.stopped) break;
    }
    if (r.stopped) r.why = "已取消";
    else if (r.timed_out) r.why = "超时";
    return r;
}

}  // namespace servers
