// One SSH connection to a configured server, on libssh: public-key log-in
// with a key file, the accept-new host-key policy over an OpenSSH
// known_hosts file, and remote commands. A connection is used by one thread
// at a time; the relay hands its connection to the one thread that owns it.
//
// Every call ends by an absolute deadline of its caller's: the connect and
// log-in as a whole, a remote command from its start to its exit status,
// however slowly the server trickles. A call is also cut short as soon as a
// stop is requested through its std::stop_token (its caller has given up);
// the request may come from any thread. Either way the connection is cut
// off and the call throws SshError.
#pragma once

#include "servers/server_list.h"
#include "servers/socket_cutoff.h"
#include "servers/socket_io.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

struct ssh_session_struct;
struct ssh_key_struct;

namespace servers {

class SshError : public std::runtime_error {
public:
    explicit SshError(const std::string& message) : std::runtime_error(message) {}
};

struct KeyDeleter {
    void operator()(ssh_key_struct* k) const;
};
using SshKey = std::unique_ptr<ssh_key_struct, KeyDeleter>;

// The private key in `path` (RSA, Ed25519 or ECDSA, no passphrase); throws
// SshError "无法读取私钥 <path>：<reason>".
SshKey load_key(const std::filesystem::path& path);

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;       // -1 when the command was cut off before it told
    bool out_cut = false;  // more came on standard output than is kept
    bool err_cut = false;  // ... on the error output
};

// What is kept of each output stream of a remote command; past it the
// command is cut off (its channel closed, nothing more read).
inline constexpr std::size_t OUTPUT_CAP = 64 * 1024;

class Ssh {
public:
    Ssh(ServerRecord server, std::filesystem::path key_path, std::optional<std::filesystem::path> known_hosts);
    ~Ssh();
    Ssh(const Ssh&) = delete;
    Ssh& operator=(const Ssh&) = delete;

    // Connects and logs in by `deadline` (and within it, the banner and the
    // key exchange 20 s, the log-in 20 s); a host key that differs from the
    // recorded one refuses the connection. Records the host key afterwards.
    // Throws SshError.
    Ssh& connect(SteadyTime deadline, std::stop_token stop = {});
    Ssh& connect(double timeout_s = 15);  // by now + timeout_s

    // Runs one remote command by `deadline`: both output streams read as they
    // come, each up to OUTPUT_CAP (beyond it the command is cut off and the
    // result says so), decoded as UTF-8 with bad bytes replaced, then the
    // exit status. Throws SshError when the command cannot be run, the
    // connection fails, the deadline passes or the stop comes first; the
    // connection is cut off in the last two cases.
    RunResult run(const std::string& cmd, SteadyTime deadline, std::stop_token stop = {});
    RunResult run(const std::string& cmd, double timeout_s = 25);  // by now + timeout_s

    bool alive() const;  // connected and the transport up
    void close();

    const ServerRecord& server() const { return server_; }
    ssh_session_struct* native() const { return session_; }  // for the relay's I/O thread

private:
    void record_host_key(bool was_known);

    ServerRecord server_;
    std::filesystem::path key_path_;
    std::optional<std::filesystem::path> known_hosts_;
    ssh_session_struct* session_ = nullptr;  // owned; null when not connected
    int given_fd_ = -1;                      // the socket the session runs over, as libssh was given it
    Fd own_fd_;                              // a descriptor of ours for the same socket, while connected
};

}  // namespace servers
