#include "servers/ssh.h"

#include "core/utf8.h"
#include "platform/file_io.h"
#include "servers/socket_io.h"
#include "servers/tcp_connect.h"

#include <libssh/libssh.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

namespace servers {

namespace fs = std::filesystem;

void KeyDeleter::operator()(ssh_key_struct* k) const {
    ssh_key_free(k);
}

namespace {

// Why the file at `path`, which is there, cannot be opened for reading; nothing
// when it can be, or when there is no file yet.
std::optional<std::string> unreadable(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (in) return std::nullopt;
    const int err = errno;
    // Not there when we looked: a connection to another server may write it
    // the moment after, which must not make this one look unreadable.
    if (err == ENOENT) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return std::nullopt;
    return std::string(std::strerror(err != 0 ? err : EIO));
}

// Every connection of the process rewrites the same known_hosts file; this
// keeps the rewrites from interleaving.
std::mutex& known_hosts_lock() {
    static std::mutex m;
    return m;
}

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { ssh_init(); });
}

using Clock = std::chrono::steady_clock;

// Text that may carry what a server sent (libssh's errors quote banners and
// disconnect reasons) made fit for a message and a console line: valid
// UTF-8, control characters written as \xNN.
std::string printable(std::string_view text) {
    std::string out;
    for (char ch : core::utf8_replace_invalid(text)) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7f) {
            out += ch;
            continue;
        }
        char buf[5];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    }
    return out;
}

std::string error_of(ssh_session s) {
    const char* e = ssh_get_error(s);
    return e && *e ? printable(e) : "unknown error";
}

// libssh's limit for its next blocking wait: the time left until `until`,
// and a little more when that is the deadline, which the cutoff keeps.
void set_wait_limit(ssh_session s, SteadyTime until, SteadyTime deadline) {
    if (until >= deadline) until = deadline + std::chrono::seconds(1);
    long long left = std::chrono::ceil<std::chrono::microseconds>(until - Clock::now()).count();
    left = std::clamp<long long>(left, 1000, 24LL * 3600 * 1000000);
    long sec = static_cast<long>(left / 1000000), usec = static_cast<long>(left % 1000000);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

int ms_until(SteadyTime until) {
    long long left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
}

// A wait on one session's socket, in the thread that owns the session.
class SessionWait {
public:
    explicit SessionWait(ssh_session s) : session_(s), event_(ssh_event_new()) {
        if (!event_ || ssh_event_add_session(event_, session_) != SSH_OK) {
            if (event_) ssh_event_free(event_);
            throw SshError("无法创建 SSH 事件");
        }
    }
    ~SessionWait() {
        ssh_event_remove_session(event_, session_);
        ssh_event_free(event_);
    }
    SessionWait(const SessionWait&) = delete;
    SessionWait& operator=(const SessionWait&) = delete;

    int poll(int timeout_ms) { return ssh_event_dopoll(event_, timeout_ms); }

private:
    ssh_session session_;
    ssh_event event_;
};

std::string seconds_text(Clock::duration d) {
    double s = std::chrono::duration<double>(d).count();
    char buf[32];
    std::snprintf(buf, sizeof buf, s >= 10 || s == std::floor(s) ? "%.0f" : "%.1f", std::max(0.0, s));
    return buf;
}

SteadyTime after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Whether the session still holds the socket it was given open. libssh
// leaves such a socket open when the session is disconnected and freed, but
// closes it itself when the connection fails under it (the socket cut off,
// the server gone); then its number may be another file's by now.
bool holds(ssh_session s, int given) {
    return ssh_get_fd(s) == given;
}

// After the session that held the socket `given` was freed: closes it,
// unless this libssh closed it after all. `own` is a descriptor of ours for
// the same socket, which tells it apart from a file that took the number.
void close_given(bool held, int given, int own) {
    if (held && same_file(given, own)) close_fd(given);
}

// The banner with the key exchange, and the log-in, each within this much
// of the caller's time.
constexpr auto PHASE_LIMIT = std::chrono::seconds(20);

// Ciphers in order of preference: AES-GCM is the fastest where the
// processor has AES instructions, ChaCha20 where it has not.
constexpr const char* CIPHERS =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes256-ctr";

}  // namespace

SshKey load_key(const fs::path& path) {
    init_library();
    ssh_key key = nullptr;
    // An empty passphrase and no prompt callback: with no passphrase at all,
    // the PEM reader falls back to asking on the controlling terminal and
    // waits there. A key under a passphrase fails here like any unreadable key.
    int rc = ssh_pki_import_privkey_file(path.c_str(), "", nullptr, nullptr, &key);
    if (rc != SSH_OK || !key) {
        std::error_code ec;
        std::string why = !fs::exists(path, ec) ? "文件不存在"
                          : rc == SSH_EOF       ? "文件不可读"
                                          : "不是受支持的私钥（RSA、Ed25519 或 ECDSA，且无口令）";
        throw SshError("无法读取私钥 " + path.string() + "：" + why);
    }
    SshKey owned(key);
    switch (ssh_key_type(key)) {
    case SSH_KEYTYPE_RSA:
    case SSH_KEYTYPE_ED25519:
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521: return owned;
    default: throw SshError("无法读取私钥 " + path.string() + "：不是 RSA、Ed25519 或 ECDSA 私钥");
    }
}

Ssh::Ssh(ServerRecord server, fs::path key_path, std::optional<fs::path> known_hosts)
    : server_(std::move(server)), key_path_(std::move(key_path)), known_hosts_(std::move(known_hosts)) {}

Ssh::~Ssh() {
    close();
}

Ssh& Ssh::connect(double timeout_s) {
    return connect(after(timeout_s));
}

Ssh& Ssh::connect(SteadyTime deadline, std::stop_token stop) {
    init_library();
    close();
    SshKey key = load_key(key_path_);  // read again at every connect

    const auto started = Clock::now();
    const std::string where = server_.host + ":" + std::to_string(server_.port);
    const std::string timed_out = "超时（" + seconds_text(deadline - started) + " 秒）";

    TcpResult tcp = connect_tcp(server_.host, server_.port, deadline, stop);
    if (!tcp.fd) throw SshError("无法连接 " + where + "：" + (tcp.timed_out ? timed_out : tcp.why));
    // From here every wait of libssh's on the socket ends by the deadline.
    std::optional<SocketCutoff> cutoff;
    try {
        cutoff.emplace(tcp.fd.get(), deadline, stop);
    } catch (const std::system_error& e) {
        throw SshError("无法连接 " + where + "：" + e.code().message());
    }

    ssh_session s = ssh_new();
    if (!s) throw SshError("无法创建 SSH 会话");
    // The socket goes to libssh; a descriptor of our own for it says, once
    // the session is freed, whether libssh closed the socket it was given.
    Fd own = duplicate(tcp.fd.get());
    if (!own) {
        ssh_free(s);
        throw SshError("无法连接 " + where + "：" + std::strerror(errno));
    }
    const socket_t fd = tcp.fd.release();
    auto why = [&] {
        if (cutoff->stopped()) return std::string("已取消");
        if (cutoff->was_cut() || Clock::now() >= deadline) return timed_out;
        return error_of(s);
    };
    bool connect_called = false;
    auto fail = [&](const std::string& what) {
        // Before ssh_connect the socket is only ours. After it, one libssh
        // does not hold was taken and closed (or, were the options refused,
        // never taken: then one descriptor is left behind).
        const bool held = !connect_called || holds(s, fd);
        ssh_disconnect(s);
        ssh_free(s);
        close_given(held, fd, own.get());
        throw SshError(what);
    };
    const int no = 0, yes = 1;
    unsigned int port = static_cast<unsigned int>(server_.port);
    socket_t given = fd;
    std::string known = known_hosts_ ? known_hosts_->string() : std::string("/dev/null");
    ssh_options_set(s, SSH_OPTIONS_FD, &given);  // connected here, within the deadline
    // Host and port still name the server: the known_hosts entry is theirs.
    ssh_options_set(s, SSH_OPTIONS_HOST, server_.host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, server_.user.c_str());
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);  // the user's ssh config is not ours
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known.c_str());
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s, SSH_OPTIONS_NODELAY, &yes);  // small requests would wait 40 ms otherwise
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, CIPHERS);
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, CIPHERS);

    set_wait_limit(s, Clock::now() + PHASE_LIMIT, deadline);
    connect_called = true;
    if (ssh_connect(s) != SSH_OK) fail("无法连接 " + where + "：" + why());

    bool was_known = false;
    switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK: was_known = true; break;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER: fail("服务器 " + server_.host + " 的主机密钥与记录不符，已拒绝连接"); break;
    case SSH_KNOWN_HOSTS_ERROR: fail("无法读取已知主机文件 " + known + "：" + error_of(s)); break;
    default:  // an unknown host, or no file yet: accepted, recorded below
        // libssh takes a file it cannot open for one that is not there; but
        // one that is there may hold this host's key, so nothing is known.
        if (known_hosts_)
            if (auto unread = unreadable(*known_hosts_)) fail("无法读取已知主机文件 " + known + "：" + *unread);
        break;
    }

    set_wait_limit(s, Clock::now() + PHASE_LIMIT, deadline);
    if (ssh_userauth_publickey(s, nullptr, key.get()) != SSH_AUTH_SUCCESS)
        fail("SSH 认证失败（" + server_.user + "@" + server_.host + "）：" + why());
    // A cut that came after the log-in leaves a connection that is no use.
    if (cutoff->finish()) fail("SSH 认证失败（" + server_.user + "@" + server_.host + "）：" + why());

    session_ = s;
    given_fd_ = fd;
    own_fd_ = std::move(own);
    record_host_key(was_known);
    return *this;
}

void Ssh::record_host_key(bool was_known) {
    if (!known_hosts_) return;
    std::lock_guard lock(known_hosts_lock());
    std::error_code ec;
    std::string text;
    {
        std::ifstream in(*known_hosts_, std::ios::binary);
        // A file that cannot be opened now (descriptors run out) is left as
        // it is: rewritten from nothing it would forget every other host.
        if (!in && (fs::exists(*known_hosts_, ec) || ec)) return;
        std::ostringstream buf;
        buf << in.rdbuf();
        text = buf.str();
    }
    // Connections made at the same moment all found the host new; the first
    // to get here recorded it, and the others must not add it again.
    if (!was_known) was_known = ssh_session_is_known_server(session_) == SSH_KNOWN_HOSTS_OK;
    if (!was_known) {
        char* entry = nullptr;
        if (ssh_session_export_known_hosts_entry(session_, &entry) == SSH_OK && entry) {
            if (!text.empty() && text.back() != '\n') text += '\n';
            text += entry;
            if (text.back() != '\n') text += '\n';
            ssh_string_free_char(entry);
        }
    }
    // Rewritten whole through a temporary file, so that no reader and no
    // crash ever sees half a file. A failure to write is not a failure to
    // connect.
    fs::create_directories(known_hosts_->parent_path(), ec);
    try {
        platform::replace_file(*known_hosts_, text);
    } catch (const std::system_error&) {}
}

RunResult Ssh::run(const std::string& cmd, double timeout_s) {
    return run(cmd, after(timeout_s));
}

RunResult Ssh::run(const std::string& cmd, SteadyTime deadline, std::stop_token stop) {
    if (!session_) throw SshError("SSH 未连接");
    const std::string timed_out = "远程命令超时（" + seconds_text(deadline - Clock::now()) + " 秒）";
    std::optional<SocketCutoff> cutoff;
    try {
        cutoff.emplace(ssh_get_fd(session_), deadline, stop);
    } catch (const std::system_error& e) {
        throw SshError("无法执行远程命令：" + e.code().message());
    }
    // The failure as the caller should read it: a cut says why it came.
    auto failure = [&](const std::string& what) {
        if (cutoff->stopped()) return SshError("远程命令已取消：调用方不再等待");
        if (cutoff->was_cut() || Clock::now() >= deadline) return SshError(timed_out);
        return SshError(what + error_of(session_));
    };

    set_wait_limit(session_, deadline, deadline);
    ssh_channel ch = ssh_channel_new(session_);
    if (!ch) throw failure("无法打开 SSH 通道：");
    if (ssh_channel_open_session(ch) != SSH_OK || ssh_channel_request_exec(ch, cmd.c_str()) != SSH_OK) {
        SshError e = failure("无法执行远程命令：");
        ssh_channel_free(ch);
        throw e;
    }
    // Closed before the cutoff goes: closing may wait to send.
    struct Closing {
        ssh_channel ch;
        ~Closing() {
            ssh_channel_close(ch);
            ssh_channel_free(ch);
        }
    } closing{ch};

    // Both streams are taken as they come: a command that fills one while
    // the other is read would otherwise pile it up inside libssh, which
    // keeps opening the window as long as anything is read.
    RunResult r;
    std::string out, err;
    char buf[16384];
    SessionWait waiting(session_);
    auto take = [&](int is_stderr) {
        std::string& into = is_stderr ? err : out;
        int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, is_stderr);
        if (n == 0 || n == SSH_EOF) return false;
        if (n < 0) throw failure("读取远程命令输出失败：");
        const auto got = static_cast<std::size_t>(n);
        const std::size_t keep = std::min(got, OUTPUT_CAP - into.size());
        into.append(buf, keep);
        if (keep < got) (is_stderr ? r.err_cut : r.out_cut) = true;
        return true;
    };
    while (true) {
        bool got = take(0);
        got = take(1) || got;
        if (r.out_cut || r.err_cut) break;  // no more is read; the channel closes
        if (got) continue;
        if (cutoff->was_cut() || Clock::now() >= deadline) throw failure("");
        if (ssh_channel_is_eof(ch)) break;
        if (ssh_channel_is_closed(ch)) {
            if (ssh_is_connected(session_)) break;  // closed without an end of output first
            throw failure("读取远程命令输出失败：");
        }
        // Waits for the socket (and writes what libssh has pending), and
        // takes in what came: data, the end, a failure or the time limit,
        // which the loop then looks at.
        if (waiting.poll(ms_until(deadline)) == SSH_ERROR) throw failure("读取远程命令输出失败：");
    }
    if (!r.out_cut && !r.err_cut) {
        set_wait_limit(session_, deadline, deadline);
        r.status = ssh_channel_get_exit_status(ch);
        if (cutoff->was_cut()) throw failure("");
    }
    r.out = core::utf8_replace_invalid(out);
    r.err = core::utf8_replace_invalid(err);
    return r;
}

bool Ssh::alive() const {
    return session_ && ssh_is_connected(session_);
}

void Ssh::close() {
    if (!session_) return;
    const bool held = holds(session_, given_fd_);
    ssh_disconnect(session_);
    ssh_free(session_);
    session_ = nullptr;
    close_given(held, given_fd_, own_fd_.get());
    own_fd_.reset();
    given_fd_ = -1;
}

}  // namespace servers
