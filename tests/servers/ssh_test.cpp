// SSH connections against a real OpenSSH server: every key kind, the
// accept-new host-key policy, known_hosts rewrites and remote commands.
#include "servers/ssh.h"

#include "support/sshd.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

namespace {

using servers::Ssh;
using servers::SshError;
using testing_support::read_file;
using testing_support::Sshd;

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

OnATerminal load_key_on_a_terminal(const std::filesystem::path& key, std::chrono::seconds bound) {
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
    auto big = ssh.run("head -c 300000 /dev/zero | tr '\\0' x");
    EXPECT_EQ(big.out.size(), 300000u);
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
        auto r = load_key_on_a_terminal(path, std::chrono::seconds(30));
        EXPECT_EQ(r.screen, "") << c.name << ": nothing is asked on the terminal";
        ASSERT_TRUE(r.said) << c.name << ": load_key did not return";
        EXPECT_TRUE(r.said->starts_with("无法读取私钥 " + path.string() + "：")) << c.name << ": " << *r.said;
    }
    // The same reader still loads keys that have no passphrase.
    auto plain = load_key_on_a_terminal(sshd_.key("rsa"), std::chrono::seconds(30));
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
