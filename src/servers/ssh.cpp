#include "servers/ssh.h"

#include "core/utf8.h"
#include "platform/file_io.h"

#include <libssh/libssh.h>

#include <cerrno>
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

std::string error_of(ssh_session s) {
    const char* e = ssh_get_error(s);
    return e && *e ? e : "unknown error";
}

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
    init_library();
    close();
    SshKey key = load_key(key_path_);  // read again at every connect

    ssh_session s = ssh_new();
    if (!s) throw SshError("无法创建 SSH 会话");
    auto fail = [&](const std::string& what) {
        std::string msg = what;
        ssh_disconnect(s);
        ssh_free(s);
        throw SshError(msg);
    };
    const int no = 0, yes = 1;
    // Whole seconds plus microseconds: a limit below a second is kept as it is.
    const long connect_us = std::max(1000L, static_cast<long>(timeout_s * 1e6));
    long connect_timeout = connect_us / 1000000, connect_timeout_us = connect_us % 1000000;
    unsigned int port = static_cast<unsigned int>(server_.port);
    std::string known = known_hosts_ ? known_hosts_->string() : std::string("/dev/null");
    ssh_options_set(s, SSH_OPTIONS_HOST, server_.host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, server_.user.c_str());
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);  // the user's ssh config is not ours
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known.c_str());
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &connect_timeout);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &connect_timeout_us);
    ssh_options_set(s, SSH_OPTIONS_NODELAY, &yes);  // small requests would wait 40 ms otherwise
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, CIPHERS);
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, CIPHERS);

    if (ssh_connect(s) != SSH_OK)
        fail("无法连接 " + server_.host + ":" + std::to_string(server_.port) + "：" + error_of(s));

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
            if (auto why = unreadable(*known_hosts_)) fail("无法读取已知主机文件 " + known + "：" + *why);
        break;
    }

    long auth_timeout = 20, auth_timeout_us = 0;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &auth_timeout);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &auth_timeout_us);
    if (ssh_userauth_publickey(s, nullptr, key.get()) != SSH_AUTH_SUCCESS)
        fail("SSH 认证失败（" + server_.user + "@" + server_.host + "）：" + error_of(s));

    session_ = s;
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
    if (!session_) throw SshError("SSH 未连接");
    ssh_channel ch = ssh_channel_new(session_);
    if (!ch) throw SshError("无法打开 SSH 通道：" + error_of(session_));
    auto done = [&] {
        ssh_channel_close(ch);
        ssh_channel_free(ch);
    };
    if (ssh_channel_open_session(ch) != SSH_OK || ssh_channel_request_exec(ch, cmd.c_str()) != SSH_OK) {
        std::string e = error_of(session_);
        ssh_channel_free(ch);
        throw SshError("无法执行远程命令：" + e);
    }
    const int timeout_ms = static_cast<int>(timeout_s * 1000);
    RunResult r;
    for (int is_stderr : {0, 1}) {
        std::string& into = is_stderr ? r.err : r.out;
        char buf[16384];
        while (true) {
            int n = ssh_channel_read_timeout(ch, buf, sizeof buf, is_stderr, timeout_ms);
            if (n == SSH_ERROR) {
                std::string e = error_of(session_);
                done();
                throw SshError("读取远程命令输出失败：" + e);
            }
            if (n > 0) {
                into.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            // Nothing came: this stream is at its end, or the wait ran out.
            int left = ssh_channel_poll(ch, is_stderr);
            if (left > 0) continue;
            if (left == SSH_EOF || ssh_channel_is_closed(ch)) break;
            done();
            throw SshError("远程命令超时（" + std::to_string(static_cast<int>(timeout_s)) + " 秒）");
        }
        into = core::utf8_replace_invalid(into);
    }
    r.status = ssh_channel_get_exit_status(ch);
    done();
    return r;
}

bool Ssh::alive() const {
    return session_ && ssh_is_connected(session_);
}

void Ssh::close() {
    if (!session_) return;
    ssh_disconnect(session_);
    ssh_free(session_);
    session_ = nullptr;
}

}  // namespace servers
