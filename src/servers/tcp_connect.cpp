#include "servers/tcp_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace servers {

namespace {

using Clock = std::chrono::steady_clock;

struct AddrInfoFree {
    void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

// One name lookup, shared by the caller and the thread that asks the
// resolver, whichever is left holding it.
class Lookup {
public:
    struct Answer {
        int rc = 0;
        int error = 0;  // errno, for EAI_SYSTEM
        std::unique_ptr<addrinfo, AddrInfoFree> list;
    };

    Lookup(std::string host, int port) : host_(std::move(host)), service_(std::to_string(port)) {}

    // An address written as one: no resolver is asked, nothing waits.
    bool numeric() const {
        in6_addr a6;
        in_addr a4;
        return ::inet_pton(AF_INET, host_.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host_.c_str(), &a6) == 1;
    }

    void run() {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        Answer a;
        a.rc = ::getaddrinfo(host_.c_str(), service_.c_str(), &hints, &found);
        a.error = errno;
        a.list.reset(a.rc == 0 ? found : nullptr);
        std::lock_guard l(lock_);
        answer_ = std::move(a);
        done_.notify_all();
    }

    // The answer, or nothing when the deadline or the stop came first.
    std::optional<Answer> wait(SteadyTime deadline, const std::stop_token& stop) {
        std::unique_lock l(lock_);
        done_.wait_until(l, stop, deadline, [this] { return answer_.has_value(); });
        if (!answer_) return std::nullopt;
        return std::move(answer_);
    }

private:
    const std::string host_;
    const std::string service_;
    std::mutex lock_;  // guards answer_
    std::condition_variable_any done_;
    std::optional<Answer> answer_;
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
    auto lookup = std::make_shared<Lookup>(host, port);
    if (!lookup->numeric()) {
        try {
            // Detached: a resolver that hangs holds only its own copy of the
            // question; the caller leaves at its deadline.
            std::thread([lookup] { lookup->run(); }).detach();
        } catch (const std::system_error&) {
            lookup->run();  // no thread to be had: asked here, within the resolver's own limits
        }
    } else {
        lookup->run();
    }
    auto answer = lookup->wait(deadline, stop);
    if (!answer) {
        r.stopped = stop.stop_requested();
        r.timed_out = !r.stopped;
        r.why = r.stopped ? "已取消" : "超时（解析主机名）";
        return r;
    }
    if (answer->rc != 0) {
        r.why = answer->rc == EAI_SYSTEM ? std::strerror(answer->error) : ::gai_strerror(answer->rc);
        return r;
    }
    for (const addrinfo* a = answer->list.get(); a; a = a->ai_next) {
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
    else if (r.why.empty()) r.why = "没有可连接的地址";
    return r;
}

}  // namespace servers
