/*
 * Runs a private OpenSSH daemon out of a temporary directory. The constructor makes the keys with
 * ssh-keygen, writes authorized_keys and sshd_config, picks a port and calls start(), which forks
 * and returns once the port accepts connections. Port and configuration are set once, so stop()
 * then start() brings the same server back with whatever host key is then on disk. pid_ ties the
 * process methods together: it names both the listener and its process group, and is -1 while none
 * is running. Helper commands pass through the shell unquoted, so paths and names put into them
 * must hold no spaces or shell characters.
 */
#include "support/sshd.h"

#include "support/child_process.h"
#include "support/wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// Output is discarded, so the command text in the exception is the only clue to a failure.
void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// Probes with a real TCP connection to loopback, closed at once: start() polls for true, stop()
// for false.
bool listening(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

Sshd::Sshd() {
    user_ = getpwuid(getuid())->pw_name;
    const fs::path d = dir_.path();
    fs::create_directories(d / "client");
    new_host_key();
    std::string authorized;
    for (const char* kind : {"rsa", "ed25519", "ecdsa"}) {
        // Only RSA gets an explicit size; the other kinds use ssh-keygen's defaults. Each .pub
        // file is one line with its newline, so joining them gives a complete authorized_keys.
        std::string bits = std::string(kind) == "rsa" ? " -b 2048" : "";
        run("ssh-keygen -q -t " + std::string(kind) + bits + " -N '' -C test-" + kind + " -f " + key(kind).string());
        authorized += read_file(key(kind).string() + ".pub");
    }
    // Made like the others, but its .pub is never added to `authorized`, so the server refuses it.
    run("ssh-keygen -q -t ed25519 -N '' -f " + unauthorized_key().string());
    std::ofstream(d / "authorized_keys") << authorized;
    fs::permissions(d / "authorized_keys", fs::perms::owner_read | fs::perms::owner_write);
    port_ = free_port();
    // StrictModes is off because sshd would otherwise reject authorized_keys over the ownership or
    // modes of the directories above it. The two Max limits are raised above sshd's defaults so
    // that many simultaneous logins or channels are not turned away.
    std::ofstream(d / "sshd_config") << "Port " << port_ << "\n"
                                     << "ListenAddress 127.0.0.1\n"
                                     << "HostKey " << (d / "host_ed25519").string() << "\n"
                                     << "AuthorizedKeysFile " << (d / "authorized_keys").string() << "\n"
                                     << "PidFile none\n"
                                     << "StrictModes no\n"
                                     << "UsePAM no\n"
                                     << "PasswordAuthentication no\n"
                                     << "KbdInteractiveAuthentication no\n"
                                     << "PermitRootLogin prohibit-password\n"
                                     << "AllowTcpForwarding yes\n"
                                     << "MaxStartups 200\n"
                                     << "MaxSessions 200\n"
                                     // bash skips ~/.bashrc under sshd when it is not the
                                     // first shell: a developer's rc files (pyenv's init
                                     // takes ~170 ms and a lock) would slow and serialise
                                     // every remote command.
                                     << "SetEnv SHLVL=1\n"
                                     << "LogLevel ERROR\n";
    // sshd builds that use this directory for privilege separation refuse to start without it; if
    // it exists already, this does nothing.
    fs::create_directories("/run/sshd");
    start();
}

Sshd::~Sshd() {
    stop();
}

fs::path Sshd::key(const std::string& kind) const {
    return dir_.path() / "client" / ("id_" + kind);
}

fs::path Sshd::unauthorized_key() const {
    return dir_.path() / "client" / "id_stranger";
}

void Sshd::new_host_key() {
    // ssh-keygen asks before overwriting a key file, so the old pair has to go first. On the first
    // call there is nothing to remove, which is no error.
    fs::remove(dir_.path() / "host_ed25519");
    fs::remove(dir_.path() / "host_ed25519.pub");
    run("ssh-keygen -q -t ed25519 -N '' -f " + (dir_.path() / "host_ed25519").string());
}

void Sshd::start() {
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);  // its own group, so that stop() ends the sessions too
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        std::string log = (dir_.path() / "sshd.log").string();
        // Opened for appending, so messages from before a restart stay in the log; -e below sends
        // sshd's messages to this descriptor.
        int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(err, 2);
        // -D keeps sshd in the foreground, so the forked pid remains the listener's. sshd has to
        // be started by absolute path because it executes itself again.
        std::string cfg = (dir_.path() / "sshd_config").string();
        ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", cfg.c_str(), nullptr);
        // Reached only when execl fails. _exit leaves the parent's exit handlers and copied stdio
        // buffers alone; the parent notices through its wait running out.
        _exit(127);
    }
    if (!eventually([this] { return listening(port_); }, std::chrono::seconds(5)))
        throw std::runtime_error("sshd did not start: " + read_file(dir_.path() / "sshd.log"));
}

void Sshd::stop() {
    // Makes a second stop() a no-op, and keeps the negated pid below from naming process 1 (for
    // -1) or the test's own group (for 0).
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);  // the listener and every session it forked
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Waits for the port to refuse, so that a start() right after cannot take the old listener for
    // the new one.
    eventually([this] { return !listening(port_); }, std::chrono::seconds(2));
}

void Sshd::kill_sessions() {
    // Session processes are the listener's children; the listener stays.
    std::string cmd = "pkill -KILL -P " + std::to_string(pid_) + " >/dev/null 2>&1";
    // pkill exits with 1 when nothing matched; having no sessions is fine here, so the status is
    // dropped.
    [[maybe_unused]] int rc = std::system(cmd.c_str());
}

fs::path Sshd::forced_key(const std::string& name, const std::string& command) {
    const fs::path key = dir_.path() / "client" / ("id_forced_" + name);
    run("ssh-keygen -q -t ed25519 -N '' -C forced-" + name + " -f " + key.string());
    // Inside the quoted option, quotes and backslashes need a backslash: echo "a" becomes
    // command="echo \"a\"". sshd reads the file at each login, so the appended line works without
    // a restart.
    std::string quoted;
    for (char c : command) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    std::ofstream(dir_.path() / "authorized_keys", std::ios::app)
        << "command=\"" << quoted << "\" " << read_file(key.string() + ".pub");
    return key;
}

int Sshd::client_connections() const {
    // /proc/net/tcp{,6}: "sl local rem st ... uid timeout inode"; an open
    // descriptor has an inode, a socket that is only lingering has 0.
    int n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            auto colon = remote.rfind(':');
            if (colon == std::string::npos || inode.empty() || inode == "0") continue;
            // The remote column looks like 0100007F:1F90, with the port in hex (1F90 is 8080).
            // Matching on the remote port counts the client's end only, since the server's end has
            // this port in the local column.
            if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port_) ++n;
        }
    }
    return n;
}

boost::json::object Sshd::tavrel_cfg(const std::string& key_kind) const {
    boost::json::array list{
        boost::json::object{{"id", "backend"},
                            {"name", "测试后端"},
                            {"host", "127.0.0.1"},
                            {"port", port_},
                            {"user", user_},
                            {"key", "test"},
                            {"ssh", true}},
        boost::json::object{{"id", "plain"},
                            {"name", "仅 HTTP"},
                            {"host", "127.0.0.1"},
                            {"port", port_},
                            {"user", user_},
                            {"key", "test"},
                            {"ssh", false}},
        boost::json::object{{"id", "keyless"},
                            {"name", "无密钥"},
                            {"host", "127.0.0.1"},
                            {"port", port_},
                            {"user", user_},
                            {"key", "missing"},
                            {"ssh", true}},
    };
    return {
        {"servers", list},
        {"keys", {{"test", key(key_kind).string()}, {"missing", (dir_.path() / "no-such-key").string()}}},
        {"known_hosts", known_hosts().string()},
    };
}

}  // namespace testing_support
