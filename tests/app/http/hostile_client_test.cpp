// The front against clients that misbehave on purpose, each against the real
// program in a child process whose resident memory is watched: bodies
// trickled a byte at a time, bodies far longer than any route takes (from raw
// sockets and from real curl), and readers that take a huge stored file
// slowly. While each attack runs, a normal request must still be answered,
// and every bad request must end within its deadline plus 10 s. The figures
// (resident memory, how long a bad request lasted) are printed as "[figure]".
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/process_memory.h"
#include "support/program_copy.h"
#include "support/test_service.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/object.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::HttpConnection;
using testing_support::scaled;

// What the service may hold while one client misbehaves.
constexpr long BOUND_KIB = 300L * 1024 * test_support::MEMORY_BOUND_FACTOR;
// The program's own limits (ServerLimits): a body or an answer must be
// through within BODY_BASE + its length at MIN_RATE bytes a second.
constexpr auto BODY_BASE = 20s;
constexpr std::uint64_t MIN_RATE = 64 * 1024;
// What the brief of every call allows past its deadline.
constexpr auto GRACE = 10s;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void figure(const std::string& what) {
    std::cout << "[figure] " << what << std::endl;
}

// A raw, non-blocking client socket: it sends what it is told when the
// socket takes it and keeps whatever the service answers.
class Peer {
public:
    explicit Peer(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect failed");
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~Peer() { ::close(fd_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int fd() const { return fd_; }
    bool ended() const { return ended_; }
    const std::string& answer() const { return answer_; }
    int status() const { return answer_.starts_with("HTTP/1.1 ") ? std::atoi(answer_.c_str() + 9) : 0; }

    // Sends as much of `bytes` as the socket takes now; false once the
    // service has closed or reset the connection.
    bool send_some(std::string_view bytes, std::size_t& sent) {
        sent = 0;
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) sent = static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        return true;
    }
    bool send_all(std::string_view bytes, std::chrono::milliseconds within = 5000ms) {
        const auto until = Clock::now() + within;
        while (!bytes.empty() && Clock::now() < until) {
            std::size_t n = 0;
            if (!send_some(bytes, n)) return false;
            bytes.remove_prefix(n);
            if (!bytes.empty()) wait(POLLOUT, 50ms);
        }
        return bytes.empty();
    }
    // Reads what has come; true once the service has closed its side.
    bool take_what_came() {
        char buf[64 * 1024];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                answer_.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended_ = true;
            return ended_;
        }
    }
    bool wait(short events, std::chrono::milliseconds timeout) const {
        pollfd p{fd_, events, 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
    }

private:
    int fd_ = -1;
    bool ended_ = false;
    std::string answer_;
};

class Attacked : public ::testing::Test {
protected:
    void start(int max_open_files = 1024) {
        prog_ = copy_.start({}, max_open_files);
        ASSERT_TRUE(prog_->wait_for("登录地址")) << prog_->err();
        port_ = testing_support::port_in(prog_->out());
        ASSERT_GT(port_, 0);
        host_ = testing_support::host_for(port_);
    }
    long resident() const { return test_support::resident_kib(prog_->pid()); }
    long peak() const { return test_support::peak_resident_kib(prog_->pid()); }
    // A request as the page makes one, on a fresh connection, answered in time.
    int normal_request() const {
        try {
            HttpConnection c(port_);
            c.send("GET /api/product HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
            return c.read_response(scaled(10s)).status;
        } catch (const std::exception&) {
            return 0;
        }
    }

    testing_support::ProgramCopy copy_;
    std::unique_ptr<testing_support::ChildProcess> prog_;
    int port_ = 0;
    std::string host_;
};

TEST_F(Attacked, BodiesTrickledAByteAtATimeEndAtTheirDeadline) {
    start();
    // 400 connections each announce a small body and send one byte of it
    // every second: far within the quiet spell a connection may wait.
    constexpr int PEERS = 400;
    constexpr std::uint64_t LENGTH = 1000;
    const auto deadline = BODY_BASE + std::chrono::milliseconds(LENGTH * 1000 / MIN_RATE);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < PEERS; ++i) {
        peers.push_back(std::make_unique<Peer>(port_));
        ASSERT_TRUE(peers.back()->send_all(
            "POST /api/tvl/login HTTP/1.1\r\nHost: " + host_ +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(LENGTH) + "\r\n\r\n{"));
    }
    const auto started = Clock::now();
    std::vector<double> ended_after(PEERS, -1);
    int answered_meanwhile = 0, asked = 0;
    long most_kib = 0;
    for (auto next_byte = started; Clock::now() - started < deadline + scaled(GRACE);) {
        int open = 0;
        for (int i = 0; i < PEERS; ++i) {
            Peer& p = *peers[i];
            if (ended_after[i] >= 0) continue;
            if (p.take_what_came()) {
                ended_after[i] = seconds(Clock::now() - started);
                continue;
            }
            ++open;
            std::size_t n;
            if (Clock::now() >= next_byte) p.send_some("a", n);
        }
        if (Clock::now() >= next_byte) next_byte += 1s;
        most_kib = std::max(most_kib, resident());
        if (open == 0) break;
        if (open == PEERS && asked < 3) {
            // While every trickler still holds its connection.
            ++asked;
            answered_meanwhile += normal_request() == 200;
        }
        std::this_thread::sleep_for(100ms);
    }
    double last = 0;
    int held = 0, unanswered = 0;
    for (int i = 0; i < PEERS; ++i) {
        held += ended_after[i] < 0;
        last = std::max(last, ended_after[i]);
        if (peers[i]->status() != 408) ++unanswered;
    }
    EXPECT_EQ(held, 0) << "connections still held after their deadline + 10 s";
    EXPECT_EQ(unanswered, 0) << "a trickled body ends with 408: " << peers[0]->answer().substr(0, 200);
    EXPECT_GE(last, seconds(deadline) - 1) << "ended before its deadline";
    EXPECT_EQ(answered_meanwhile, asked) << "normal requests went unanswered during the attack";
    EXPECT_GT(asked, 0);
    EXPECT_LT(most_kib, BOUND_KIB);
    EXPECT_EQ(normal_request(), 200);
    figure("trickled bodies: " + std::to_string(PEERS) + " connections, resident at most " +
           std::to_string(most_kib / 1024) + " MB, the last ended " + std::to_string(last) +
           " s after its head (deadline " + std::to_string(seconds(deadline)) + " s)");
}

TEST_F(Attacked, HugeBodiesAreRefusedBeforeTheyAreRead) {
    start();
    constexpr std::uint64_t HUGE_BODY = 1536ull << 20;  // 1.5 GiB
    struct Case {
        std::string head;  // up to the blank line
        bool chunked;      // the body is sent as chunks of 1 MiB
        int status;
        const char* why;
    } cases[] = {
        {"POST /api/nope HTTP/1.1\r\nContent-Length: " + std::to_string(HUGE_BODY) + "\r\n", false, 401,
         "an unknown path without a session: the gate answers from the head"},
        {"POST /api/upload HTTP/1.1\r\nContent-Length: " + std::to_string(HUGE_BODY) + "\r\n", false, 401,
         "the upload route without a session"},
        {"POST /api/tvl/login HTTP/1.1\r\nContent-Length: " + std::to_string(HUGE_BODY) + "\r\n", false, 413,
         "a route open to all takes 1 MB"},
        {"POST /api/tvl/login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", true, 413,
         "a chunked body is refused once it passes the cap"},
        {"GET /api/product HTTP/1.1\r\nContent-Length: " + std::to_string(HUGE_BODY) + "\r\n", false, 413,
         "a GET's body is held to 1 MB as well"},
    };
    const std::string zeros(1 << 20, '0');
    std::string chunk = "100000\r\n" + zeros + "\r\n";
    for (const auto& c : cases) {
        Peer p(port_);
        ASSERT_TRUE(p.send_all(c.head + "Host: " + host_ + "\r\n\r\n")) << c.why;
        const auto started = Clock::now();
        std::uint64_t sent = 0;
        std::atomic<int> meanwhile{-1};
        std::thread normal;
        // Sends the body as fast as the service takes it, until it answers.
        while (sent < HUGE_BODY && !p.ended() && p.status() == 0 && Clock::now() - started < 120s) {
            std::string_view piece = c.chunked ? chunk : std::string_view(zeros);
            std::size_t n = 0;
            if (!p.send_some(piece, n)) break;
            sent += n;
            if (sent > (8u << 20) && !normal.joinable()) normal = std::thread([&] { meanwhile = normal_request(); });
            p.take_what_came();
            if (n < piece.size()) p.wait(POLLIN | POLLOUT, 10ms);
        }
        const double answered_after = seconds(Clock::now() - started);
        // The rest of the answer, and the close that follows it.
        for (auto until = Clock::now() + scaled(5s); !p.take_what_came() && Clock::now() < until;)
            p.wait(POLLIN, 100ms);
        if (!normal.joinable()) normal = std::thread([&] { meanwhile = normal_request(); });
        normal.join();
        EXPECT_EQ(p.status(), c.status) << c.why << ": " << p.answer().substr(0, 300);
        EXPECT_TRUE(p.ended()) << c.why << ": the connection closes after the refusal";
        EXPECT_LT(sent, HUGE_BODY / 4) << c.why << ": the answer waited for the body";
        EXPECT_LT(answered_after, testing_support::scaled_seconds(10)) << c.why;
        EXPECT_EQ(meanwhile, 200) << c.why;
        if (c.status == 413) {
            EXPECT_NE(p.answer().find("application/json; charset=utf-8"), std::string::npos) << c.why;
            EXPECT_NE(p.answer().find(R"({"error":"请求体太大：此接口最多接受 1048576 字节"})"), std::string::npos)
                << c.why << ": " << p.answer();
        }
        figure(std::string(c.why) + ": " + std::to_string(p.status()) + " after " + std::to_string(answered_after) +
               " s, " + std::to_string(sent >> 20) + " MiB sent by then");
    }
    EXPECT_LT(peak(), BOUND_KIB);
    figure("huge bodies: peak resident " + std::to_string(peak() / 1024) + " MB");
}

// Real curl, with its 100-continue and without, uploading a 1.5 GiB file.
TEST_F(Attacked, CurlUploadingAHugeFileIsToldAtOnce) {
    start();
    testing_support::TempDir dir;
    const auto file = dir.path() / "huge.bin";
    std::ofstream(file).close();
    std::filesystem::resize_file(file, 1536ull << 20);  // sparse: no disk taken
    struct Case {
        const char* extra;
        const char* why;
    } cases[] = {
        {"", "curl waits for 100 Continue, which never comes"},
        {"-H 'Expect:'", "curl sends at once and sees the answer while it sends"},
    };
    for (const auto& c : cases) {
        const std::string cmd = "curl -sS -o /dev/null -w '%{http_code}' -X POST " + std::string(c.extra) +
                                " -H 'Content-Type: application/json' --max-time 60 -T '" + file.string() +
                                "' http://" + host_ + "/api/tvl/login 2>&1";
        const auto started = Clock::now();
        FILE* out = ::popen(cmd.c_str(), "r");
        ASSERT_NE(out, nullptr);
        std::string said;
        char buf[256];
        while (std::fgets(buf, sizeof buf, out)) said += buf;
        ::pclose(out);
        const double took = seconds(Clock::now() - started);
        EXPECT_EQ(said, "413") << c.why;
        EXPECT_LT(took, testing_support::scaled_seconds(10)) << c.why;
        figure(std::string("curl, ") + c.why + ": " + said + " after " + std::to_string(took) + " s");
    }
    EXPECT_LT(peak(), BOUND_KIB);
    EXPECT_EQ(normal_request(), 200);
}

TEST_F(Attacked, SlowReadersOfAHugeFileTakeOnePieceEach) {
    // A 300 MB stored image (sparse on disk, read as zeros).
    const auto big = copy_.root() / "data/outputs/big.png";
    std::filesystem::create_directories(big.parent_path());
    std::ofstream(big).close();
    std::filesystem::resize_file(big, 300ull << 20);
    start();
    const long before_kib = resident();
    constexpr int READERS = 8;
    std::vector<std::unique_ptr<Peer>> readers;
    for (int i = 0; i < READERS; ++i) {
        readers.push_back(std::make_unique<Peer>(port_));
        int queue = 64 * 1024;
        ::setsockopt(readers.back()->fd(), SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
        ASSERT_TRUE(readers.back()->send_all("GET /files/outputs/big.png HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n"));
    }
    // Each takes 64 KiB a tenth of a second for a few seconds.
    long most_kib = 0;
    std::vector<std::size_t> got(READERS, 0);
    int meanwhile = 0;
    const auto started = Clock::now();
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < READERS; ++i) {
            char buf[64 * 1024];
            ssize_t n = ::recv(readers[i]->fd(), buf, sizeof buf, 0);
            if (n > 0) got[i] += static_cast<std::size_t>(n);
        }
        most_kib = std::max(most_kib, resident());
        if (round == 20) meanwhile = normal_request();
        std::this_thread::sleep_for(100ms);
    }
    for (int i = 0; i < READERS; ++i) {
        EXPECT_GT(got[i], 0u) << "reader " << i << " was sent nothing";
        EXPECT_LT(got[i], 300u << 20) << "reader " << i;
    }
    EXPECT_EQ(meanwhile, 200);
    EXPECT_LT(most_kib, BOUND_KIB);
    EXPECT_LT(most_kib - before_kib, 64L * 1024 * test_support::MEMORY_BOUND_FACTOR)
        << "memory grew with the file, not with the readers' buffers";
    figure("slow readers: " + std::to_string(READERS) + " of a 300 MB file over " +
           std::to_string(seconds(Clock::now() - started)) + " s, resident " + std::to_string(before_kib / 1024) +
           " MB before, at most " + std::to_string(most_kib / 1024) + " MB meanwhile");
    readers.clear();
    EXPECT_EQ(normal_request(), 200);
}

// An answer going out has a deadline too: a reader that keeps taking a few
// bytes now and then, never quiet for long, is cut off once the length of
// the answer at the least rate has passed.
TEST(AnswerDeadline, AReaderTooSlowForTheAnswerIsCutOff) {
    testing_support::TempDir root;
    testing_support::prepare_root(root, {});
    const auto big = root.path() / "data/outputs/big.png";
    std::filesystem::create_directories(big.parent_path());
    std::ofstream(big) << std::string(32 << 20, 'p');
    auto service = testing_support::load_service(root);
    // 1 s + 32 MiB at 8 MiB/s: 5 s.
    app::Server server(app::front_of(*service), 0,
                       app::ServerLimits{.io_timeout_s = 60, .body_base_s = 1, .min_rate = 8 << 20});
    std::thread serving([&] { server.serve_forever(); });

    Peer reader(server.port());
    int queue = 16 * 1024;
    ::setsockopt(reader.fd(), SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
    ASSERT_TRUE(reader.send_all(
        "GET /files/outputs/big.png HTTP/1.1\r\nHost: " + testing_support::host_for(server.port()) + "\r\n\r\n"));
    const auto started = Clock::now();
    std::size_t got = 0;
    bool cut = false;
    while (Clock::now() - started < 5s + scaled(GRACE)) {
        char buf[16 * 1024];
        ssize_t n = ::recv(reader.fd(), buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            cut = true;
            break;
        }
        if (n > 0) got += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(100ms);  // 160 KiB a second at most
    }
    const double took = seconds(Clock::now() - started);
    EXPECT_TRUE(cut) << "still sending after " << took << " s";
    EXPECT_GE(took, 4.5);
    EXPECT_LT(got, 32u << 20);
    figure("a reader too slow for a 32 MiB answer (deadline 5 s) was cut off after " + std::to_string(took) + " s");
    server.shutdown();
    serving.join();
}

// A body that is still coming when its deadline passes: the peer is sending
// all the while, so bytes are always unread when the service answers 408.
// The answer reaches the peer all the same, before the connection ends.
TEST(AnswerDeadline, A408ReachesAPeerThatIsStillSending) {
    testing_support::TempDir root;
    testing_support::prepare_root(root, {});
    auto service = testing_support::load_service(root);
    app::Server server(app::front_of(*service), 0,
                       app::ServerLimits{.io_timeout_s = 60, .body_base_s = 1, .min_rate = 8 << 20});
    std::thread serving([&] { server.serve_forever(); });
    const std::string head = "POST /api/tvl/login HTTP/1.1\r\nHost: " + testing_support::host_for(server.port()) +
                             "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{";
    for (int round = 0; round < 5; ++round) {
        Peer peer(server.port());
        ASSERT_TRUE(peer.send_all(head));
        const auto started = Clock::now();
        bool sending = true;
        while (!peer.take_what_came() && Clock::now() - started < 1s + scaled(GRACE)) {
            std::size_t n = 0;
            if (sending) sending = peer.send_some(std::string(64, 'a'), n);
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(peer.status(), 408) << "round " << round << ": " << peer.answer().substr(0, 200);
    }
    server.shutdown();
    serving.join();
}

// The upload route's own cap, and the budget all bodies held at once share,
// on a server whose budget is small enough to spend in a test.
TEST(BodyBudget, ABodyThatFindsTheBudgetSpentIsRefusedAndLaterOnesGetThrough) {
    testing_support::TempDir root;
    testing_support::prepare_root(root, {});
    auto service = testing_support::load_service(root);
    const std::string sid = service->sessions.new_session("t", boost::json::object{{"email", "u@example.com"}});
    app::FrontConfig config = app::front_of(*service);
    config.body_budget = 2 << 20;
    app::Server server(std::move(config), 0);
    std::thread serving([&] { server.serve_forever(); });
    const std::string head_start = "POST /api/upload HTTP/1.1\r\nHost: " + testing_support::host_for(server.port()) +
                                   "\r\nCookie: tvl_session=" + sid + "\r\nContent-Type: application/json\r\n";
    auto body_of = [](std::size_t size) { return "{\"x\":\"" + std::string(size - 8, 'a') + "\"}"; };

    // The upload route takes six big images, not a gigabyte and a half.
    Peer huge(server.port());
    ASSERT_TRUE(huge.send_all(head_start + "Content-Length: 1610612736\r\n\r\n"));
    for (auto until = Clock::now() + scaled(5s); !huge.take_what_came() && Clock::now() < until;)
        huge.wait(POLLIN, 100ms);
    EXPECT_EQ(huge.status(), 413) << huge.answer();
    EXPECT_NE(huge.answer().find("请求体太大：此接口最多接受 3"), std::string::npos) << huge.answer();

    // One upload holds 1.5 MiB of the 2 MiB while its last bytes are slow to come.
    const std::string first_body = body_of(3 << 19);
    Peer first(server.port());
    ASSERT_TRUE(first.send_all(head_start + "Content-Length: " + std::to_string(first_body.size()) + "\r\n\r\n" +
                               first_body.substr(0, first_body.size() - 10)));
    std::this_thread::sleep_for(300ms);  // taken in by the server meanwhile (the kernel's queue is smaller)
    // A second one of 1 MiB does not fit beside it.
    const std::string second_body = body_of(1 << 20);
    const std::string second = head_start + "Content-Length: " + std::to_string(second_body.size()) + "\r\n\r\n";
    Peer refused(server.port());
    ASSERT_TRUE(refused.send_all(second));
    for (auto until = Clock::now() + scaled(5s); !refused.take_what_came() && Clock::now() < until;)
        refused.wait(POLLIN, 100ms);
    EXPECT_EQ(refused.status(), 503) << refused.answer();
    EXPECT_NE(refused.answer().find("Retry-After: 5"), std::string::npos) << refused.answer();
    EXPECT_NE(refused.answer().find(R"({"error":"服务正忙：同时收到的请求数据过多，请稍后重试"})"), std::string::npos)
        << refused.answer();
    EXPECT_TRUE(refused.ended());

    // The first ends well; then the second gets through.
    ASSERT_TRUE(first.send_all(first_body.substr(first_body.size() - 10)));
    for (auto until = Clock::now() + scaled(5s); first.status() == 0 && Clock::now() < until;) {
        first.wait(POLLIN, 100ms);
        first.take_what_came();
    }
    EXPECT_EQ(first.status(), 200) << first.answer().substr(0, 300);
    Peer again(server.port());
    ASSERT_TRUE(again.send_all(second + second_body));
    for (auto until = Clock::now() + scaled(5s); again.status() == 0 && Clock::now() < until;) {
        again.wait(POLLIN, 100ms);
        again.take_what_came();
    }
    EXPECT_EQ(again.status(), 200) << again.answer().substr(0, 300);
    server.shutdown();
    serving.join();
}

}  // namespace
