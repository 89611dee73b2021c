// SSH connections against a real OpenSSH server: every key kind, the
// accept-new host-key policy, known_hosts rewrites and remote commands.
#include "servers/ssh.h"

#include "support/process_memory.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

namespace {

using servers::Ssh;
using servers::SshError;
using testing_support::read_file;
using testing_support::Sshd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using testing_support::eventually;
using testing_support::scaled;
using testing_support::scaled_seconds;
using testing_support::seconds_since;

// A peer on 127.0.0.1 that takes one connection after another and, for
// each, runs `talk` on the socket until the peer is told to go.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::function<void(int fd, const std::atomic<bool>& leaving)> talk) : talk_(std::move(talk)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(fd_, 16);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!leaving_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                talk_(c, leaving_);
                ::close(c);
            }
        });
    }
    ~ScriptedPeer() {
        leaving_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    std::function<void(int, const std::atomic<bool>&)> talk_;
    std::atomic<bool> leaving_{false};
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Sends `bytes` one at a time, `gap` apart, until told to go or the peer
// stops reading.
void trickle(int fd, const std::string& bytes, std::chrono::milliseconds gap, const std::atomic<bool>& leaving) {
    for (std::size_t i = 0; !leaving; i = (i + 1) % bytes.size()) {
        if (::send(fd, bytes.data() + i, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(gap);
    }
}

servers::ServerRecord record(const Sshd& sshd) {
    servers::ServerRecord r;
    r.id = "backend";
    r.name = "测试后端";
    r.host = "127.0.0.1";
    r.port = sshd.port();
    r.user = sshd.user();
    return r;
}

// load_key run in a child whose controlling terminal is a fresh
// pseudo-terminal, as when the workbench is started from a shell.
struct OnATerminal {
    std::optional<std::string> said;  // the error, or "loaded"; nothing when the child never finished
    std::string screen;               // what the child wrote on the terminal
};

OnATerminal load_key_on_a_terminal(const std::filesystem::path& key, std::chrono::milliseconds bound) {
    OnATerminal r;
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0)
        return ADD_FAILURE() << "no pseudo-terminal", r;
    int result[2];
    if (::pipe2(result, O_CLOEXEC) != 0) return ADD_FAILURE() << "no pipe", r;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        int tty = ::open(name, O_RDWR);
        ::ioctl(tty, TIOCSCTTY, 0);
        ::dup2(tty, 0);
        ::dup2(tty, 1);
        ::dup2(tty, 2);
        std::string said = "loaded";
        try {
            servers::load_key(key);
        } catch (const std::exception& e) {
            said = e.what();
        }
        [[maybe_unused]] ssize_t n = ::write(result[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(result[1]);
    std::string said;
    bool done = false;
    // A prompt on the terminal, or a child still waiting at the bound, is the
    // fault; the bound only keeps a regression from hanging the suite.
    auto until = std::chrono::steady_clock::now() + bound;
    while (!done && std::chrono::steady_clock::now() < until && r.screen.find("phrase") == std::string::npos) {
        pollfd p[2] = {{master, POLLIN, 0}, {result[0], POLLIN, 0}};
        if (::poll(p, 2, 100) <= 0) continue;
        char buf[512];
        if (p[0].revents & POLLIN) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) r.screen.append(buf, static_cast<std::size_t>(n));
        }
        if (p[1].revents & (POLLIN | POLLHUP)) {
            ssize_t n = ::read(result[0], buf, sizeof buf);
            if (n > 0) said.append(buf, static_cast<std::size_t>(n));
            else done = true;
        }
    }
    if (done) r.said = said;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(result[0]);
    ::close(master);
    return r;
}

class SshTest : public ::testing::Test {
protected:
    Sshd sshd_;
};

TEST_F(SshTest, LogsInWithEveryKeyKind) {
    for (const char* kind : {"rsa", "ed25519", "ecdsa"}) {
        Ssh ssh(record(sshd_), sshd_.key(kind), sshd_.known_hosts());
        ssh.connect();
        EXPECT_TRUE(ssh.alive()) << kind;
        auto r = ssh.run("echo hello-$((6*7))");
        EXPECT_EQ(r.out, "hello-42\n") << kind;
        ssh.close();
        EXPECT_FALSE(ssh.alive());
        EXPECT_EQ(sshd_.client_connections(), 0) << kind << ": the socket outlived the connection";
    }
}

TEST_F(SshTest, RunKeepsTheStreamsApartWithTheExitStatus) {
    Ssh ssh(record(sshd_), sshd_.key("ed25519"), sshd_.known_hosts());
    ssh.connect();
    auto r = ssh.run("printf 'out\\n'; printf 'err\\n' >&2; printf '\\377bad\\n' >&2; exit 3");
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err,
              "err\n\xEF\xBF\xBD"
              "bad\n");  // bytes that are not UTF-8 are replaced
    EXPECT_EQ(r.status, 3);
    auto big = ssh.run("head -c 60000 /dev/zero | tr '\\0' x");
    EXPECT_EQ(big.out, std::string(60000, 'x'));
    EXPECT_FALSE(big.out_cut);
    EXPECT_EQ(big.status, 0);
    EXPECT_THROW(ssh.run("sleep 5", /*timeout_s=*/1), SshError);
}

TEST_F(SshTest, KeysThatCannotBeRead) {
    testing_support::TempDir d;
    auto garbage = d.write("garbage", "not a key at all\n");
    std::system(("ssh-keygen -q -t ed25519 -N secret -f " + (d.path() / "locked").string() + " >/dev/null").c_str());
    struct Case {
        std::filesystem::path path;
        const char* why;
    };
    const Case cases[] = {
        {d.path() / "missing", "no such file"},
        {garbage, "not a key"},
        {d.path() / "locked", "protected by a passphrase"},
    };
    for (const auto& c : cases) {
        try {
            servers::load_key(c.path);
            ADD_FAILURE() << c.why;
        } catch (const SshError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("无法读取私钥 " + c.path.string() + "：")) << e.what();
        }
    }
}

TEST_F(SshTest, KeysUnderAPassphraseFailAtOnceWithoutAPrompt) {
    // Run from a shell, the process has a terminal: a key under a passphrase
    // must fail like any other unreadable key, never ask on that terminal
    // (the relay's locks are held while a key is read).
    testing_support::TempDir d;
    struct Case {
        const char* name;
        const char* keygen;  // ssh-keygen options besides -N and -f
    };
    const Case cases[] = {
        {"rsa-pem", "-m PEM -t rsa -b 2048"},      // PEM: the format whose reader would ask on the terminal
        {"ecdsa-pem", "-m PEM -t ecdsa"},          // PEM, EC key
        {"rsa-pkcs8", "-m PKCS8 -t rsa -b 2048"},  // PKCS#8, through the same reader
        {"rsa-openssh", "-t rsa -b 2048"},         // OpenSSH's own format
        {"ed25519-openssh", "-t ed25519"},         // the kind the test server uses by default
        {"ecdsa-openssh", "-t ecdsa"},             // OpenSSH format, EC key
    };
    for (const auto& c : cases) {
        auto path = d.path() / c.name;
        ASSERT_EQ(std::system(
                      ("ssh-keygen -q " + std::string(c.keygen) + " -N secret -f " + path.string() + " >/dev/null 2>&1")
                          .c_str()),
                  0)
            << c.name;
        auto r = load_key_on_a_terminal(path, scaled(std::chrono::seconds(30)));
        EXPECT_EQ(r.screen, "") << c.name << ": nothing is asked on the terminal";
        ASSERT_TRUE(r.said) << c.name << ": load_key did not return";
        EXPECT_TRUE(r.said->starts_with("无法读取私钥 " + path.string() + "：")) << c.name << ": " << *r.said;
    }
    // The same reader still loads keys that have no passphrase.
    auto plain = load_key_on_a_terminal(sshd_.key("rsa"), scaled(std::chrono::seconds(30)));
    EXPECT_EQ(plain.said, "loaded");
    EXPECT_EQ(plain.screen, "");
}

TEST_F(SshTest, AStrangersKeyIsRefused) {
    Ssh ssh(record(sshd_), sshd_.unauthorized_key(), sshd_.known_hosts());
    EXPECT_THROW(ssh.connect(), SshError);
    EXPECT_FALSE(ssh.alive());
}

TEST_F(SshTest, HostKeysAreAcceptedOnceThenHeldTo) {
    auto known = sshd_.dir() / "new-folder" / "known_hosts";
    ASSERT_FALSE(std::filesystem::exists(known.parent_path()));
    {
        Ssh ssh(record(sshd_), sshd_.key("ed25519"), known);
        ssh.connect();  // no file yet: accepted and recorded, folder made
    }
    std::string recorded = read_file(known);
    EXPECT_NE(recorded.find("[127.0.0.1]:" + std::to_string(sshd_.port()) + " ssh-ed25519 "), std::string::npos)
        << recorded;
    {
        Ssh again(record(sshd_), sshd_.key("rsa"), known);
        again.connect();                        // the recorded key matches
        EXPECT_EQ(read_file(known), recorded);  // rewritten, not duplicated
    }
    sshd_.stop();
    sshd_.new_host_key();
    sshd_.start();
    Ssh changed(record(sshd_), sshd_.key("ed25519"), known);
    try {
        changed.connect();
        ADD_FAILURE() << "a changed host key was accepted";
    } catch (const SshError& e) {
        EXPECT_NE(std::string(e.what()).find("主机密钥与记录不符"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(known), recorded);
}

// A known-hosts file that is there but cannot be read (here a socket at its
// path, which no one can open; descriptors that have run out look the same)
// proves nothing about the host: the connection is refused, and the file is
// not rewritten from nothing, which would forget every other host.
TEST_F(SshTest, AKnownHostsFileThatCannotBeReadRefusesTheConnection) {
    auto known = sshd_.dir() / "unreadable" / "known_hosts";
    std::filesystem::create_directories(known.parent_path());
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(known.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, known.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    Ssh ssh(record(sshd_), sshd_.key("ed25519"), known);
    try {
        ssh.connect();
        ADD_FAILURE() << "connected without reading the known hosts";
    } catch (const SshError& e) {
        EXPECT_NE(std::string(e.what()).find("无法读取已知主机文件"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(ssh.alive());
    EXPECT_TRUE(std::filesystem::is_socket(known)) << "the file was replaced";
    ::close(sock);
}

TEST_F(SshTest, ConcurrentConnectsNeverLeaveAHalfWrittenFile) {
    auto known = sshd_.dir() / "kh" / "known_hosts";
    // Other hosts' lines already in the file must survive every rewrite.
    std::filesystem::create_directories(known.parent_path());
    std::ofstream(known)
        << "other.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDu6nLOJHn4pmJk5f1l8aC2v1hwH8tS6KmfaG7MlmAQt\n";
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([&] {
            Ssh ssh(record(sshd_), sshd_.key("ecdsa"), known);
            ssh.connect();
            ok += ssh.alive();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 12);
    std::string text = read_file(known);
    EXPECT_TRUE(text.starts_with("other.example ssh-ed25519 "));
    EXPECT_TRUE(text.ends_with("\n"));
    // Every thread found the host new; it is recorded once all the same.
    const std::string host = "[127.0.0.1]:" + std::to_string(sshd_.port()) + " ";
    auto first = text.find(host);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(text.find(host, first + 1), std::string::npos) << text;
    for (const auto& f : std::filesystem::directory_iterator(known.parent_path()))
        EXPECT_EQ(f.path().filename(), "known_hosts") << "no temporary file is left";
}

// A command that keeps printing is cut off at its deadline, however often it
// prints: the limit is the whole command's, not a quiet gap between reads.
TEST_F(SshTest, ACommandEndsAtItsDeadlineHoweverItTrickles) {
    Ssh ssh(record(sshd_), sshd_.key("ed25519"), sshd_.known_hosts());
    ssh.connect();
    const auto started = Clock::now();
    try {
        ssh.run("for i in $(seq 40); do echo tick; sleep 0.25; done", Clock::now() + 2s);
        ADD_FAILURE() << "the command ran to its end";
    } catch (const SshError& e) {
        EXPECT_NE(std::string(e.what()).find("远程命令超时"), std::string::npos) << e.what();
    }
    const double took = seconds_since(started);
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 2 + scaled_seconds(2)) << "the deadline was 2 s away";
    ssh.close();
    EXPECT_TRUE(eventually([&] { return sshd_.client_connections() == 0; })) << sshd_.client_connections();
}

// A caller that gives up stops the call at once, from its own thread,
// whatever the call is waiting for.
TEST_F(SshTest, AStopFromTheCallerEndsTheCallAtOnce) {
    struct Case {
        const char* what;
        std::function<void(Ssh&, std::stop_token)> call;
        const char* says;  // in the error
    };
    ScriptedPeer silent([](int, const std::atomic<bool>& leaving) {
        while (!leaving) std::this_thread::sleep_for(20ms);
    });
    const Case cases[] = {
        {"a command that never ends",
         [](Ssh& ssh, std::stop_token stop) {
             ssh.connect();
             ssh.run("sleep 60", Clock::now() + 60s, stop);
         },
         "已取消"},
        {"a server that never sends its banner",
         [&](Ssh& ssh, std::stop_token stop) { ssh.connect(Clock::now() + 60s, stop); }, "已取消"},
    };
    for (const auto& c : cases) {
        auto r = record(sshd_);
        if (std::string(c.what).find("banner") != std::string::npos) r.port = silent.port();
        Ssh ssh(r, sshd_.key("ed25519"), sshd_.known_hosts());
        std::stop_source stop;
        std::atomic<bool> ended{false};
        std::string said;
        std::thread caller([&] {
            try {
                c.call(ssh, stop.get_token());
                said = "returned";
            } catch (const SshError& e) {
                said = e.what();
            }
            ended = true;
        });
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(ended) << c.what;
        const auto asked = Clock::now();
        stop.request_stop();
        EXPECT_TRUE(eventually([&] { return ended.load(); }, 5s)) << c.what;
        caller.join();
        EXPECT_LT(seconds_since(asked), scaled_seconds(1)) << c.what;
        EXPECT_NE(said.find(c.says), std::string::npos) << c.what << ": " << said;
        ssh.close();
    }
    // A stop asked for before the call: no connection is even tried.
    std::stop_source early;
    early.request_stop();
    Ssh ssh(record(sshd_), sshd_.key("ed25519"), sshd_.known_hosts());
    EXPECT_THROW(ssh.connect(Clock::now() + 60s, early.get_token()), SshError);
    EXPECT_TRUE(eventually([&] { return sshd_.client_connections() == 0; }));
}

// Servers that hold the connect and log-in up each their own way: every one
// ends by the deadline of the call.
TEST_F(SshTest, AConnectEndsAtItsDeadlineWhateverTheServerDoes) {
    ScriptedPeer silent([](int, const std::atomic<bool>& leaving) {
        while (!leaving) std::this_thread::sleep_for(20ms);
    });
    ScriptedPeer trickling_banner([](int fd, const std::atomic<bool>& leaving) {
        trickle(fd, "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3", 150ms, leaving);
    });
    ScriptedPeer endless_greeting([](int fd, const std::atomic<bool>& leaving) {
        trickle(fd, "welcome, please wait\r\n", 20ms, leaving);  // lines before the banner, without end
    });
    ScriptedPeer closing([](int, const std::atomic<bool>&) {});  // closes at once
    struct Case {
        const char* what;
        int port;
        bool to_deadline;  // the failure comes at the deadline, not before
    };
    const Case cases[] = {
        {"never sends a banner", silent.port(), true},
        {"trickles the banner a byte at a time", trickling_banner.port(), true},
        {"greets without end", endless_greeting.port(),
         false},  // libssh gives up on too long a greeting, or the deadline
        {"closes at once", closing.port(), false},
    };
    for (const auto& c : cases) {
        auto r = record(sshd_);
        r.port = c.port;
        Ssh ssh(r, sshd_.key("ed25519"), std::nullopt);
        const auto started = Clock::now();
        try {
            ssh.connect(Clock::now() + 1500ms);
            ADD_FAILURE() << c.what << ": connected";
        } catch (const SshError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("无法连接 127.0.0.1:")) << c.what << ": " << e.what();
            if (c.to_deadline) {
                EXPECT_NE(std::string(e.what()).find("超时"), std::string::npos) << e.what();
            }
        }
        const double took = seconds_since(started);
        if (c.to_deadline) {
            EXPECT_GE(took, 1.4) << c.what;
        }
        EXPECT_LT(took, 1.5 + scaled_seconds(2)) << c.what << ": the deadline was 1.5 s away";
        EXPECT_FALSE(ssh.alive()) << c.what;
    }
}

// What a server sends ends up in the connect's error; control characters in
// it never reach a message or the console as they came.
TEST_F(SshTest, ControlCharactersFromTheServerAreWrittenOut) {
    ScriptedPeer hostile([](int fd, const std::atomic<bool>&) {
        const std::string banner = "SSH-1.5-\x1b]0;owned\x07\x1b[2J\r\n";
        ::send(fd, banner.data(), banner.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(200ms);
    });
    auto r = record(sshd_);
    r.port = hostile.port();
    Ssh ssh(r, sshd_.key("ed25519"), std::nullopt);
    try {
        ssh.connect(3);
        ADD_FAILURE() << "connected";
    } catch (const SshError& e) {
        const std::string msg = e.what();
        for (char ch : msg) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << msg;
    }
}

// Each output stream is kept up to 64 KB; a command that writes more is cut
// off there and the result says so, so a server that never stops talking
// costs neither memory nor time.
TEST_F(SshTest, OutputBeyondTheCapIsCutOff) {
    struct Case {
        const char* cmd;
        std::size_t out, err;  // bytes kept
        bool out_cut, err_cut;
        int status;  // -1: not waited for
    };
    const Case cases[] = {
        {"cat /dev/zero", servers::OUTPUT_CAP, 0, true, false, -1},            // standard output without end
        {"cat /dev/zero >&2", 0, servers::OUTPUT_CAP, false, true, -1},        // the error output without end
        {"head -c 65536 /dev/zero", servers::OUTPUT_CAP, 0, false, false, 0},  // exactly the cap: all of it
        {"head -c 65537 /dev/zero", servers::OUTPUT_CAP, 0, true, false, -1},  // one byte more
        // The error output fills while standard output says nothing yet:
        // both are read as they come, so neither piles up unread.
        {"head -c 50000000 /dev/zero >&2; echo late", 0, servers::OUTPUT_CAP, false, true, -1},
        {"head -c 1000 /dev/zero >&2; head -c 2000 /dev/zero; exit 4", 2000, 1000, false, false, 4},
    };
    Ssh ssh(record(sshd_), sshd_.key("ed25519"), sshd_.known_hosts());
    for (const auto& c : cases) {
        ssh.connect();
        const long before_kib = test_support::peak_resident_kib();
        const auto started = Clock::now();
        servers::RunResult r = ssh.run(c.cmd, 20);
        EXPECT_LT(seconds_since(started), scaled_seconds(5)) << c.cmd;
        EXPECT_EQ(r.out.size(), c.out) << c.cmd;
        EXPECT_EQ(r.err.size(), c.err) << c.cmd;
        EXPECT_EQ(r.out_cut, c.out_cut) << c.cmd;
        EXPECT_EQ(r.err_cut, c.err_cut) << c.cmd;
        EXPECT_EQ(r.status, c.status) << c.cmd;
        EXPECT_LT(test_support::peak_resident_kib() - before_kib, 64 * 1024 * test_support::MEMORY_BOUND_FACTOR)
            << c.cmd;
        ssh.close();
    }
}

// Forced commands that end the session their own way.
TEST_F(SshTest, ACommandThatEndsTheSessionAtOnce) {
    struct Case {
        const char* command;
        bool fails;
    };
    const Case cases[] = {
        {"kill -9 $PPID", true},               // the server's session process dies: the connection drops
        {"exit 0", false},                     // nothing said, the channel ends
        {"exec 1>&- 2>&-; sleep 0.2", false},  // both streams closed before the command ends
    };
    int n = 0;
    for (const auto& c : cases) {
        auto key = sshd_.forced_key("end" + std::to_string(n++), c.command);
        Ssh ssh(record(sshd_), key, sshd_.known_hosts());
        ssh.connect();
        const auto started = Clock::now();
        try {
            servers::RunResult r = ssh.run("echo ignored", 20);
            EXPECT_FALSE(c.fails) << c.command;
            EXPECT_EQ(r.out, "") << c.command;
        } catch (const SshError& e) {
            EXPECT_TRUE(c.fails) << c.command << ": " << e.what();
        }
        EXPECT_LT(seconds_since(started), scaled_seconds(5)) << c.command;
        ssh.close();
    }
}

// A name is looked up before the connect; one that names nothing fails with
// the resolver's reason, well within the deadline.
TEST_F(SshTest, HostNamesAreLookedUp) {
    struct Case {
        const char* host;
        bool connects;
    };
    const Case cases[] = {
        {"localhost", true},              // resolved, then each address tried in turn
        {"127.0.0.1", true},              // an address: nothing to look up
        {"no-such-host.invalid", false},  // a name that names nothing (RFC 6761)
        {"", false},                      // no name at all
    };
    for (const auto& c : cases) {
        auto r = record(sshd_);
        r.host = c.host;
        Ssh ssh(r, sshd_.key("ed25519"), std::nullopt);
        const auto started = Clock::now();
        try {
            ssh.connect(Clock::now() + 10s);
            EXPECT_TRUE(c.connects) << c.host;
            EXPECT_EQ(ssh.run("echo up", 10).out, "up\n") << c.host;
        } catch (const SshError& e) {
            EXPECT_FALSE(c.connects) << c.host << ": " << e.what();
            EXPECT_TRUE(std::string(e.what()).starts_with("无法连接 ")) << e.what();
        }
        EXPECT_LT(seconds_since(started), scaled_seconds(9)) << c.host;
    }
}

TEST_F(SshTest, NoServerAtAll) {
    auto r = record(sshd_);
    sshd_.stop();
    Ssh ssh(r, sshd_.key("ed25519"), std::nullopt);
    try {
        ssh.connect(2);
        ADD_FAILURE();
    } catch (const SshError& e) {
        EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(r.port)), std::string::npos) << e.what();
    }
}

}  // namespace
