#include "front_exchange.h"

#include "app/http/connection.h"
#include "app/routes/routes.h"
#include "app/startup/service.h"
#include "core/clock.h"
#include "support/test_service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace front_fuzz {

namespace {

using tcp = boost::asio::ip::tcp;

// Short limits: a peer that has sent everything and closed never makes the
// front wait, so a wait this long is itself a fault worth seeing.
constexpr int IO_TIMEOUT_MS = 5'000;
constexpr netio::ReaderLimits LIMITS{.head_limit = 64 * 1024, .head_deadline = std::chrono::milliseconds(5'000)};
constexpr std::string_view TOKEN = "fuzz-session-token";

// Seconds the key pool's clock runs ahead of the wall: its pauses move it on
// at once, so a call that retries a refused provider until its deadline
// ends within the input instead of minutes later.
std::atomic<double> skipped_s{0};

app::LoadOptions options() {
    app::LoadOptions o;
    o.key_pool.now = [] { return core::wall_now() + skipped_s.load(); };
    o.key_pool.sleep = [](double s) { skipped_s.fetch_add(s); };
    return o;
}

// A socket's queue this long takes a whole request, or the front's whole
// answer, without the other side reading meanwhile, so that most inputs are
// served on the fuzzer's own thread with no hand-over to wait for.
constexpr int QUEUE_BYTES = 16 << 20;

bool make_roomy(int fd) {
    int n = QUEUE_BYTES;
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &n, sizeof n) == 0 ||
           ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &n, sizeof n) == 0;
}

// Everything until the end of the stream on a blocking descriptor.
std::string read_to_end(int fd) {
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) return out;
    }
}

// Reads the peer's end of a connection the front is still serving after a
// while: an answer longer than the socket's queue would otherwise hold the
// front until its write limit.
class Drain {
public:
    Drain() : thread_([this] { run(); }) {}
    ~Drain() {
        {
            std::lock_guard lock(lock_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    // The front begins serving a connection whose peer end is `fd`.
    void watch(int fd) {
        std::lock_guard lock(lock_);
        fd_ = fd;
        since_ = std::chrono::steady_clock::now();
        taken_ = false;
        answer_.clear();
    }

    // The front has closed its end: the whole answer, read here or by the
    // drain when it took over.
    std::string finish() {
        std::unique_lock lock(lock_);
        if (taken_) {
            cv_.wait(lock, [&] { return fd_ == -1; });
            return std::move(answer_);
        }
        const int fd = fd_;
        fd_ = -1;
        lock.unlock();
        return read_to_end(fd);
    }

private:
    static constexpr auto PATIENCE = std::chrono::milliseconds(20);

    void run() {
        std::unique_lock lock(lock_);
        while (!stop_) {
            cv_.wait_for(lock, PATIENCE);
            if (fd_ == -1 || taken_ || std::chrono::steady_clock::now() - since_ < PATIENCE) continue;
            taken_ = true;
            const int fd = fd_;
            lock.unlock();
            std::string got = read_to_end(fd);
            lock.lock();
            answer_ = std::move(got);
            fd_ = -1;
            cv_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable cv_;
    int fd_ = -1;  // the peer end being watched
    std::chrono::steady_clock::time_point since_;
    bool taken_ = false;  // the drain is reading fd_
    bool stop_ = false;
    std::string answer_;
    std::thread thread_;
};

// The service and its front, built on first use and kept for the process:
// jobs and threads it starts outlive any one input.
struct Harness {
    Harness() { build(); }

    // A fresh service in a fresh root. What one service gathers over many
    // inputs (every job it ran stays listed, every upload stays stored) makes
    // its routes slower and slower; the fuzzing starts over now and then.
    void renew() {
        front.reset();
        service.reset();  // waits for the jobs inputs started
        root.reset();
        sid.clear();
        build();
    }

    void build() {
        root = std::make_unique<testing_support::TempDir>();
        testing_support::prepare_root(
            *root,
            {{"config/keys.json",
              R"({"base_url": "http://127.0.0.1:9/v1", "keys": [{"key": "sk-fuzz", "enabled": true}]})"},
             // Every server and health address on this machine, where
             // nothing listens: inspection and the relay end at once
             // and ask no name server.
             {"config/tavrel.json", R"({"relay": {"required": false, "auto_start": false},)"
                                    R"("account_health": "http://127.0.0.1:9/health",)"
                                    R"("servers": [{"id": "backend", "host": "127.0.0.1", "port": 9,)"
                                    R"("user": "fuzz", "key": "relay", "health": "http://127.0.0.1:9/health"}]})"},
             // The local engines: no models, nobody at their addresses.
             {"config/local_model.json", R"({"tamselimage_root": "no-models-here",)"
                                         R"("qwen_url": "http://127.0.0.1:9", "tamsel_url": "http://127.0.0.1:9"})"},
             {"data/uploads/up.png", "\x89PNG not really"},
             {"data/outputs/out.png", "\x89PNG not really"},
             {"data/history.jsonl", "{\"prompt\": \"a\", \"ts\": 1}\nnot json\n"}});
        service = testing_support::load_service(*root, testing_support::NO_ACCOUNT_SERVICE, options());
        app::FrontConfig config = app::front_of(*service);
        // The one route that starts a program of the desktop's.
        config.routes.post_session.erase("/api/open-folder");
        front = std::make_unique<app::Front>(std::move(config));
    }

    // The id of a live session; a new one when an input logged the last out.
    const std::string& live_session() {
        if (sid.empty() || !service->sessions.get_session(sid))
            sid = service->sessions.new_session(
                std::string(TOKEN), boost::json::object{{"email", "fuzz@example.com"}, {"user", {{"name", "Fuzz"}}}});
        return sid;
    }

    static constexpr int RENEW_EVERY = 5000;  // inputs
    int served = 0;
    std::unique_ptr<testing_support::TempDir> root;
    std::unique_ptr<app::Service> service;
    std::unique_ptr<app::Front> front;
    std::string sid;
    boost::asio::io_context ioc;
    Drain drain;
};

Harness& harness() {
    // Ends with the process: the service's launcher cancels and waits for
    // the jobs still running, and the root is removed.
    static Harness h;
    return h;
}

std::string with_session(std::string_view request, const std::string& sid) {
    std::string out;
    out.reserve(request.size());
    for (;;) {
        auto at = request.find(SESSION_MARK);
        out.append(request.substr(0, at));
        if (at == std::string_view::npos) return out;
        out += sid;
        request.remove_prefix(at + SESSION_MARK.size());
    }
}

// The client's side: sends `bytes`, then closes its sending side, and reads
// whatever comes back until the front closes (or goes quiet too long).
std::string play_peer(int fd, std::string_view bytes) {
    std::string answer;
    bool sending = true;
    if (bytes.empty()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
    }
    char buf[64 * 1024];
    for (;;) {
        pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        int r = ::poll(&p, 1, IO_TIMEOUT_MS * 2);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return answer;
        if (sending && (p.revents & POLLOUT)) {
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || bytes.empty()) {
                ::shutdown(fd, SHUT_WR);
                sending = false;
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR)) return answer;
        }
    }
}

// Jobs an input started are cancelled at once, so they never pile up.
void cancel_started_jobs(app::JobRegistry& jobs, std::string_view answer) {
    static constexpr std::string_view KEY = "\"job_id\":\"";
    for (auto at = answer.find(KEY); at != std::string_view::npos; at = answer.find(KEY, at)) {
        at += KEY.size();
        auto end = answer.find('"', at);
        if (end == std::string_view::npos) return;
        if (auto job = jobs.find(std::string(answer.substr(at, end - at)))) job->request_cancel();
    }
}

}  // namespace

std::string exchange(std::string_view request) {
    Harness& h = harness();
    if (++h.served % Harness::RENEW_EVERY == 0) h.renew();
    const std::string bytes = with_session(request, h.live_session());
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    tcp::socket front_end(h.ioc);
    front_end.assign(tcp::v4(), fds[0]);
    const auto serve = [&] {
        try {
            netio::TimedStream stream(front_end, IO_TIMEOUT_MS);
            app::serve_requests(*h.front, PORT, stream, LIMITS);
        } catch (const std::exception&) {
            // The server ends the connection the same way.
        }
        boost::system::error_code ignored;
        front_end.shutdown(tcp::socket::shutdown_both, ignored);
        front_end.close(ignored);
    };

    std::string answer;
    // The usual way: the whole request waits in the socket, its end marked,
    // before the front reads a byte.
    std::size_t sent = 0;
    if (make_roomy(fds[1]) && make_roomy(fds[0])) {
        while (sent < bytes.size()) {
            ssize_t n = ::send(fds[1], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    }
    if (sent == bytes.size()) {
        ::shutdown(fds[1], SHUT_WR);
        h.drain.watch(fds[1]);
        serve();
        answer = h.drain.finish();
        ::close(fds[1]);
    } else {
        // A request longer than the queue: a peer thread sends the rest
        // while the front reads.
        std::thread peer([&] {
            answer = play_peer(fds[1], std::string_view(bytes).substr(sent));
            ::close(fds[1]);
        });
        serve();
        peer.join();
    }
    cancel_started_jobs(h.service->jobs, answer);
    return answer;
}

void renew() {
    harness().renew();
}

std::optional<std::string> fault_in(std::string_view request, std::string_view answer) {
    if (!answer.empty() && !answer.starts_with("HTTP/1.1 ")) return "the answer opens with no status line";
    if (answer.find(TOKEN) != std::string_view::npos && request.find(TOKEN) == std::string_view::npos)
        return "the session's token is in the answer";
    return std::nullopt;
}

}  // namespace front_fuzz
