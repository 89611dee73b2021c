// SSH connections against a real OpenSSH server: every key kind, the
// accept-new host-key policy, known_hosts rewrites and remote commands.
#include "servers/ssh.h"

#include "support/sshd.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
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
    EXPECT_NE(text.find("[127.0.0.1]:" + std::to_string(sshd_.port())), std::string::npos);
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
