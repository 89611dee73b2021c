#include "servers/tcp_connect.h"

#include "servers/socket_io.h"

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

// One name lookup, shared by the caller and the thread that asks the
// resolver, whichever is left holding it.
class Lookup {
public:
    using Answer = Resolved;

    Lookup(std::string host, int port) : host_(std::move(host)), port_(port) {}

    // An address written as one: no resolver is asked, nothing waits.
    bool numeric() const { return is_numeric_address(host_); }

    void run() {
        Answer a = resolve_tcp(host_, port_);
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
    const int port_;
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
    bool pending = false;
    Fd fd = begin_connect(a, &pending, &r.why);
    if (!fd) return {};
    SocketCutoff cutoff(fd.get(), deadline, stop);
    if (pending) {
        while (true) {
            int err = 0;
            int n = poll_writable(fd.get(), ms_left(deadline), &err);
            if (n < 0 && err == EINTR) continue;
            if (cutoff.was_cut() || n == 0) {
                r.stopped = cutoff.stopped();
                r.timed_out = !r.stopped;
                return {};
            }
            if (n < 0) {
                r.why = std::strerror(err);
                return {};
            }
            break;
        }
        const int err = connect_result(fd.get());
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
    finish_connect(fd.get());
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
    if (!answer->list) {
        r.why = answer->why;
        return r;
    }
    for (const addrinfo* a = answer->list.get(); a; a = next_address(a)) {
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
