// The relay against a real sshd: curl through it, raw SOCKS dialogues for
// every reply, time limits, many connections at once, stop, start and a
// transport that dies under it.
#include "servers/socks_relay.h"

#include "core/json.h"
#include "sandbox/stub_server.h"
#include "servers/socks5.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::scaled;
using testing_support::Sshd;

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s += static_cast<char>(x);
    return s;
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Up to `n` bytes, waiting at most `timeout` (scaled for this machine) for
// each piece; "" at a close.
std::string recv_upto(int fd, std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::string out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(scaled(timeout).count())) <= 0) break;
        char buf[65536];
        ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
}

// Whether the other side closed within `timeout`, scaled for this machine
// (data before the close is skipped).
bool closed_within(int fd, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + scaled(timeout);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return true;
    }
    return false;
}

// A TCP echo server on 127.0.0.1 for raw relayed streams.
class EchoServer {
public:
    EchoServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 128);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        accept_ = std::thread([this] {
            while (true) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::lock_guard lock(lock_);
                clients_.push_back(c);
                workers_.emplace_back([c] {
                    char buf[65536];
                    while (true) {
                        ssize_t n = ::recv(c, buf, sizeof buf, 0);
                        if (n <= 0) break;
                        send_all(c, std::string_view(buf, static_cast<std::size_t>(n)));
                    }
                    ::shutdown(c, SHUT_RDWR);
                });
            }
        });
    }
    // Descriptors of accepted connections it holds (closed only when it goes).
    std::size_t held() {
        std::lock_guard lock(lock_);
        return clients_.size();
    }
    ~EchoServer() {
        ::shutdown(fd_, SHUT_RDWR);
        accept_.join();
        ::close(fd_);
        std::lock_guard lock(lock_);
        for (int c : clients_) ::shutdown(c, SHUT_RDWR);
        for (auto& w : workers_) w.join();
        for (int c : clients_) ::close(c);
    }
    int port() const { return port_; }

private:
    int fd_, port_;
    std::thread accept_;
    std::mutex lock_;  // guards clients_ and workers_
    std::vector<int> clients_;
    std::vector<std::thread> workers_;
};

sandbox::StubRoutes http_routes() {
    sandbox::StubRoutes r;
    r.on("GET", "/bytes", [](const sandbox::StubRequest& q) {
        return sandbox::StubReply::text(200, pattern(std::stoul(q.query_param("n").value_or("0"))),
                                        "application/octet-stream");
    });
    r.on("POST", "/echo", [](const sandbox::StubRequest& q) {
        return sandbox::StubReply::text(200, q.body, "application/octet-stream");
    });
    return r;
}

// curl as an independent SOCKS5 client; the body goes to `out`.
int curl_through(int socks_port, const std::string& url, const std::filesystem::path& out,
                 const std::string& extra = "") {
    std::string cmd = "curl -q -s -S --max-time 60 --socks5-hostname 127.0.0.1:" + std::to_string(socks_port) + " " +
                      extra + " -o '" + out.string() + "' -w '%{http_code}' '" + url + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    std::string got;
    std::array<char, 256> buf;
    while (p && fgets(buf.data(), buf.size(), p.get())) got += buf.data();
    try {
        return std::stoi(got);
    } catch (...) {
        return -1;
    }
}

class RelayTest : public ::testing::Test {
protected:
    RelayTest() : cfg_(sshd_.tavrel_cfg()), list_(cfg_), http_(http_routes()) {
        timeouts_.handshake_s = 1;
        timeouts_.idle_s = 1.5;
    }
    void SetUp() override { relay_ = std::make_unique<servers::SocksRelay>(list_, timeouts_); }

    int start() {
        auto st = relay_->start("backend", cfg_);
        return static_cast<int>(st.at("port").as_int64());
    }
    // A relayed stream to 127.0.0.1:`port` through the SOCKS port; -1 when refused.
    int socks_connect(int socks, int port, std::string* reply = nullptr) {
        int fd = connect_to(socks);
        send_all(fd, bytes({0x05, 0x01, 0x00}));
        if (recv_upto(fd, 2) != bytes({0x05, 0x00})) return ::close(fd), -1;
        send_all(fd, bytes({0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, port >> 8, port & 0xFF}));
        std::string r = recv_upto(fd, 10);
        if (reply) *reply = r;
        if (r != std::string(servers::SOCKS_GRANTED)) return ::close(fd), -1;
        return fd;
    }

    Sshd sshd_;
    json::object cfg_;
    servers::ServerList list_;
    servers::RelayTimeouts timeouts_;
    sandbox::StubServer http_;
    EchoServer echo_;
    testing_support::TempDir tmp_;
    std::unique_ptr<servers::SocksRelay> relay_;
};

TEST_F(RelayTest, CurlThroughTheRelayGetsEveryByte) {
    int socks = start();
    auto st = relay_->status();
    EXPECT_EQ(st.at("active"), true);
    EXPECT_EQ(st.at("server"), "backend");
    EXPECT_EQ(st.at("server_name"), "测试后端");
    EXPECT_EQ(st.at("host"), "127.0.0.1");
    EXPECT_EQ(st.at("ssh_alive"), true);
    EXPECT_EQ(st.at("last_error"), "");
    EXPECT_EQ(relay_->proxies(), "socks5h://127.0.0.1:" + std::to_string(socks));
    EXPECT_EQ(relay_->label(), "测试后端");

    // By name ("localhost" is resolved by the server) and by address.
    const std::size_t n = 6 * 1024 * 1024 + 17;
    for (std::string host : {"localhost", "127.0.0.1"}) {
        auto out = tmp_.path() / ("got-" + host);
        EXPECT_EQ(
            curl_through(socks, "http://" + host + ":" + std::to_string(http_.port()) + "/bytes?n=" + std::to_string(n),
                         out),
            200);
        EXPECT_EQ(read_file(out), pattern(n)) << host;
    }
    auto up = tmp_.write("up.bin", pattern(3 * 1024 * 1024));
    auto back = tmp_.path() / "back.bin";
    EXPECT_EQ(curl_through(socks, http_.origin() + "/echo", back, "--data-binary @'" + up.string() + "'"), 200);
    EXPECT_EQ(read_file(back), pattern(3 * 1024 * 1024));

    auto stats = relay_->status().at("stats").as_object();
    EXPECT_EQ(stats.at("conn"), 3);
    EXPECT_GE(stats.at("down").as_int64(), static_cast<std::int64_t>(2 * n + 3 * 1024 * 1024));
    EXPECT_GE(stats.at("up").as_int64(), 3 * 1024 * 1024);
}

TEST_F(RelayTest, EveryReplyOfTheDialogue) {
    int socks = start();
    const std::string method_ok = bytes({0x05, 0x00});
    const int echo_hi = echo_.port() >> 8, echo_lo = echo_.port() & 0xFF;
    struct Case {
        std::string sent;
        std::string expect;  // everything received until the relay closes or the test stops reading
        bool stays_open;     // the stream is relayed
        const char* why;
    };
    const Case cases[] = {
        {bytes({0x04, 0x01, 0x00, 0x50, 127, 0, 0, 1, 0}), "", false, "SOCKS4: closed without a reply"},
        {bytes({0x05, 0x01, 0x02, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, echo_hi, echo_lo}),
         method_ok + std::string(servers::SOCKS_GRANTED), true,
         "only method 02 offered: no authentication all the same"},
        {bytes({0x05, 0x01, 0x00, 0x05, 0x02, 0x00, 0x01, 127, 0, 0, 1, 0, 80}),
         method_ok + std::string(servers::SOCKS_BAD_COMMAND), false, "BIND"},
        {bytes({0x05, 0x01, 0x00, 0x05, 0x03, 0x00, 0x01, 127, 0, 0, 1, 0, 80}),
         method_ok + std::string(servers::SOCKS_BAD_COMMAND), false, "UDP ASSOCIATE"},
        {bytes({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x05, 1, 2, 3, 4}),
         method_ok + std::string(servers::SOCKS_BAD_ADDRESS), false, "address type 5"},
        {bytes({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0, 1}),
         method_ok + std::string(servers::SOCKS_REFUSED), false, "a destination the server cannot reach"},
    };
    for (const auto& c : cases) {
        int fd = connect_to(socks);
        send_all(fd, c.sent);
        EXPECT_EQ(recv_upto(fd, c.expect.size(), 3s), c.expect) << c.why;
        if (c.stays_open) {
            send_all(fd, "ping through the tunnel");
            EXPECT_EQ(recv_upto(fd, 23), "ping through the tunnel") << c.why;
        } else {
            EXPECT_TRUE(closed_within(fd, 2s)) << c.why;
        }
        ::close(fd);
    }
    std::string last = std::string(relay_->status().at("last_error").as_string());
    EXPECT_TRUE(last.starts_with("127.0.0.1:1 ")) << last;
}

TEST_F(RelayTest, AClientThatFallsSilentMidRequestIsDropped) {
    int socks = start();
    int fd = connect_to(socks);
    send_all(fd, bytes({0x05, 0x01, 0x00}));
    EXPECT_EQ(recv_upto(fd, 2), bytes({0x05, 0x00}));
    send_all(fd, bytes({0x05, 0x01, 0x00}));  // three bytes of the request, then nothing
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(closed_within(fd, 4s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 800ms);  // after the handshake limit, not at once
    ::close(fd);
}

TEST_F(RelayTest, IdleRelayedConnectionsAreClosedOnBothSides) {
    int socks = start();
    int fd = socks_connect(socks, echo_.port());
    ASSERT_GE(fd, 0);
    send_all(fd, "x");
    EXPECT_EQ(recv_upto(fd, 1), "x");
    EXPECT_TRUE(closed_within(fd, 4s));
    ::close(fd);
}

TEST_F(RelayTest, ManyConnectionsAtOnce) {
    int socks = start();
    std::atomic<int> intact{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 24; ++t)
        threads.emplace_back([&, t] {
            int fd = socks_connect(socks, echo_.port());
            if (fd < 0) return;
            std::string data = pattern(256 * 1024 + t);
            std::thread writer([&] { send_all(fd, data); });
            std::string got = recv_upto(fd, data.size(), 10s);
            writer.join();
            if (got == data) ++intact;
            ::close(fd);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(intact, 24);
    EXPECT_EQ(relay_->status().at("stats").at("conn"), 24);
}

TEST_F(RelayTest, ConnectionsOpenWithoutWaiting) {
    // One after another, as a browser opens them: each must be relayed at
    // once (a request left waiting for the next wake-up of the link would
    // cost a second each).
    int socks = start();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        int fd = socks_connect(socks, echo_.port());
        ASSERT_GE(fd, 0);
        send_all(fd, "hello");
        EXPECT_EQ(recv_upto(fd, 5), "hello");
        ::close(fd);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(5s));
}

TEST_F(RelayTest, StartWhileRunningStartsAfresh) {
    int first = start();
    int fd = socks_connect(first, echo_.port());
    ASSERT_GE(fd, 0);
    int second = start();
    EXPECT_NE(second, first);
    EXPECT_TRUE(closed_within(fd, 3s));  // the old relay's connections ended
    ::close(fd);
    EXPECT_LT(connect_to(first), 0);  // nothing listens there any more
    EXPECT_EQ(relay_->status().at("stats").at("conn"), 0);
}

TEST_F(RelayTest, StartFailures) {
    struct Case {
        const char* server;
        std::string message;
    };
    const Case cases[] = {
        {"plain", "该服务器未启用 SSH 中转"},
        {"keyless", "未配置 无密钥 的私钥路径"},
        {"nowhere", "未知的服务器：nowhere"},
    };
    for (const auto& c : cases) {
        start();
        try {
            relay_->start(c.server, cfg_);
            ADD_FAILURE() << c.server;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_FALSE(relay_->active()) << "stopped, even though a relay ran before";
        EXPECT_EQ(relay_->proxies(), std::nullopt);
    }
    sshd_.stop();
    EXPECT_THROW(relay_->start("backend", cfg_), std::exception);
    auto st = relay_->status();
    EXPECT_EQ(st.at("active"), false);
    EXPECT_EQ(st.at("server"), "backend");  // a failed connect still names the server
    EXPECT_EQ(st.at("port"), nullptr);
}

TEST_F(RelayTest, StopEndsEverythingAndKeepsTheCounters) {
    int socks = start();
    int fd = socks_connect(socks, echo_.port());
    ASSERT_GE(fd, 0);
    send_all(fd, "abc");
    EXPECT_EQ(recv_upto(fd, 3), "abc");
    relay_->note_error(std::string(300, 'e'));
    relay_->stop();
    EXPECT_TRUE(closed_within(fd, 3s));
    ::close(fd);
    auto st = relay_->status();
    EXPECT_EQ(st.at("active"), false);
    EXPECT_EQ(st.at("server"), nullptr);
    EXPECT_EQ(st.at("port"), nullptr);
    EXPECT_EQ(st.at("since"), nullptr);
    EXPECT_EQ(st.at("uptime_s"), 0);
    EXPECT_EQ(st.at("ssh_alive"), false);
    EXPECT_EQ(st.at("stats").at("conn"), 1);
    EXPECT_EQ(st.at("last_error").as_string().size(), 200u);
    relay_->stop();  // twice is fine
    std::vector<std::string> keys;
    for (const auto& kv : st) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"active", "server", "server_name", "host", "port", "since", "uptime_s",
                                              "ssh_alive", "stats", "last_error"}));
}

TEST_F(RelayTest, ADeadTransportIsReconnectedInPlace) {
    int socks = start();
    int fd = socks_connect(socks, echo_.port());
    ASSERT_GE(fd, 0);
    sshd_.kill_sessions();
    EXPECT_TRUE(closed_within(fd, 5s));  // the relayed connection died with its transport
    ::close(fd);
    for (auto until = std::chrono::steady_clock::now() + scaled(5s);
         relay_->status().at("ssh_alive").as_bool() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(50ms);
    auto st = relay_->status();
    EXPECT_EQ(st.at("active"), true);
    EXPECT_EQ(st.at("ssh_alive"), false);

    int again = socks_connect(socks, echo_.port());  // same port: reconnects first
    ASSERT_GE(again, 0);
    send_all(again, "back");
    EXPECT_EQ(recv_upto(again, 4), "back");
    ::close(again);
    EXPECT_EQ(relay_->status().at("ssh_alive"), true);
    EXPECT_EQ(relay_->status().at("port"), socks);
}

// Threads and descriptors of this process, as /proc counts them.
std::size_t entries_of(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// The server killed while fifty relayed connections stream both ways: every
// one of them ends, the next request brings the link up again on the same
// port, and nothing of the dead link stays behind.
TEST_F(RelayTest, TheSshdKilledUnderFiftyFlowingConnections) {
    int socks = start();
    {
        int warm = socks_connect(socks, echo_.port());
        ASSERT_GE(warm, 0);
        send_all(warm, "warm");
        ASSERT_EQ(recv_upto(warm, 4), "warm");
        ::close(warm);
    }
    // The echo server keeps the descriptors of its ended connections: they are its, not the relay's.
    auto settled = [this](std::size_t& threads, std::size_t& fds) {
        threads = entries_of("/proc/self/task");
        fds = entries_of("/proc/self/fd") - echo_.held();
    };
    std::this_thread::sleep_for(300ms);
    std::size_t threads0 = 0, fds0 = 0;
    settled(threads0, fds0);

    constexpr int FLOWS = 50;
    std::atomic<int> flowing{0}, ended{0};
    std::atomic<bool> killed{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < FLOWS; ++i)
        clients.emplace_back([&] {
            int fd = socks_connect(socks, echo_.port());
            if (fd < 0) return;
            const std::string chunk = pattern(16 * 1024);
            bool counted = false;
            timeval tv{10, 0};  // a connection left hanging after the kill fails the count below
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            for (;;) {
                if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
                char buf[16 * 1024];
                ssize_t got = ::recv(fd, buf, sizeof buf, 0);
                if (got <= 0) break;
                if (!counted) ++flowing, counted = true;
            }
            if (killed) ++ended;
            ::close(fd);
        });
    for (auto until = std::chrono::steady_clock::now() + scaled(5s);
         flowing < FLOWS && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(flowing, FLOWS);

    killed = true;
    sshd_.kill_sessions();
    sshd_.stop();
    for (auto& t : clients) t.join();
    EXPECT_EQ(ended, FLOWS) << "every relayed connection ends with its transport";

    sshd_.start();
    int again = -1;
    // The server takes a moment to listen again.
    for (auto until = std::chrono::steady_clock::now() + scaled(5s);
         again < 0 && std::chrono::steady_clock::now() < until;) {
        again = socks_connect(socks, echo_.port());
        if (again < 0) std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(again, 0) << "the next request brings the link up again";
    send_all(again, "back");
    EXPECT_EQ(recv_upto(again, 4), "back");
    ::close(again);
    EXPECT_EQ(relay_->status().at("port"), socks);

    std::size_t threads = 0, fds = 0;
    for (int i = 0; i < 100; ++i) {
        settled(threads, fds);
        if (threads <= threads0 && fds <= fds0) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(threads, threads0) << "threads left behind";
    EXPECT_LE(fds, fds0) << "descriptors left behind";
}

TEST_F(RelayTest, ClientsThatResetBeforeTheGrantLeaveTheRelayServing) {
    // The whole dialogue in one write, then a close that is a reset
    // (SO_LINGER 0) before the grant can be sent: the link's attach step
    // finds the socket gone while its channel is open. Half of the clients
    // wait for the method reply first, so that the reset lands while the
    // channel is being opened; the others reset at once.
    int socks = start();
    const std::string dialogue =
        bytes({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, echo_.port() >> 8, echo_.port() & 0xFF});
    for (int i = 0; i < 200; ++i) {
        int fd = connect_to(socks);
        ASSERT_GE(fd, 0);
        send_all(fd, dialogue);
        if (i % 2 == 0) recv_upto(fd, 2);
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    for (int i = 0; i < 3; ++i) {
        int fd = socks_connect(socks, echo_.port());
        ASSERT_GE(fd, 0) << "the relay stopped serving";
        send_all(fd, "still here");
        EXPECT_EQ(recv_upto(fd, 10), "still here");
        ::close(fd);
    }
    auto out = tmp_.path() / "after-resets";
    EXPECT_EQ(curl_through(socks, http_.origin() + "/bytes?n=100000", out), 200);
    EXPECT_EQ(read_file(out), pattern(100000));
    EXPECT_EQ(relay_->status().at("ssh_alive"), true);
}

TEST_F(RelayTest, ProxiesOnlyWhileRunning) {
    EXPECT_EQ(relay_->proxies(), std::nullopt);
    EXPECT_FALSE(relay_->active());
    EXPECT_EQ(relay_->label(), "");
    int socks = start();
    EXPECT_EQ(relay_->proxies(), "socks5h://127.0.0.1:" + std::to_string(socks));
}

// A user no other process runs as, so that a process limit set for it
// counts the relay's own threads only.
constexpr uid_t LIMITED_USER = 54321;

std::size_t threads_now() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The child's side of the test below: a relay started as LIMITED_USER, then
// held to the threads it has. The exit code says how far it got.
int relay_without_threads_to_spare(const servers::ServerList& list, const json::object& cfg, int sshd_port) {
    if (::setgid(LIMITED_USER) != 0 || ::setuid(LIMITED_USER) != 0) return 10;
    servers::SocksRelay relay(list);
    int socks = 0;
    try {
        socks = static_cast<int>(relay.start("backend", cfg).at("port").as_int64());
    } catch (const std::exception&) {
        return 11;
    }
    rlimit limit{static_cast<rlim_t>(threads_now()), 256};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 12;
    int turned_away = connect_to(socks);
    send_all(turned_away, bytes({0x05, 0x01, 0x00}));
    bool closed = closed_within(turned_away, 5s);
    ::close(turned_away);
    if (!closed) return 13;

    limit.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 12;
    // Threads to be had again: relayed to the SSH server's own port, which
    // speaks first.
    int fd = connect_to(socks);
    send_all(fd, bytes({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, sshd_port >> 8, sshd_port & 0xFF}));
    std::string got = recv_upto(fd, 2 + 10 + 8);
    ::close(fd);
    return got == bytes({0x05, 0x00}) + std::string(servers::SOCKS_GRANTED) + "SSH-2.0-" ? 0 : 14;
}

TEST(RelayWithoutThreads, AClientThatFindsNoThreadIsTurnedAwayAndTheRelayGoesOn) {
    // The relay runs in a child process of its own, as a user with a process
    // limit: once it is up, no thread is left for a dialogue.
    Sshd sshd;
    testing_support::TempDir d;
    auto key = d.write("key", read_file(sshd.key("ed25519")));
    ASSERT_EQ(::chown(key.c_str(), LIMITED_USER, LIMITED_USER), 0);
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
    auto cfg = sshd.tavrel_cfg();
    cfg["keys"].as_object()["test"] = key.string();
    cfg["known_hosts"] = (d.path() / "known_hosts").string();
    servers::ServerList list(cfg);

    pid_t pid = ::fork();
    if (pid == 0) ::_exit(relay_without_threads_to_spare(list, cfg, sshd.port()));
    ASSERT_GT(pid, 0);
    int status = 0;
    bool ended = false;
    // A bound, so that a child that hangs fails the test instead of the suite.
    for (int i = 0; i < 600 && !ended; ++i) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(100ms);
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the relay's process hung";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the relay's process died of signal " << WTERMSIG(status);
    // 13: the client that found no thread was not closed; 14: the next one was not relayed.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
