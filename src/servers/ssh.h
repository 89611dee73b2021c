// One SSH connection to a configured server, on libssh: public-key log-in
// with a key file, the accept-new host-key policy over an OpenSSH
// known_hosts file, and remote commands. A connection is used by one thread
// at a time; the relay hands its connection to the one thread that owns it.
#pragma once

#include "servers/server_list.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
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
    int status = -1;
};

class Ssh {
public:
    Ssh(ServerRecord server, std::filesystem::path key_path, std::optional<std::filesystem::path> known_hosts);
    ~Ssh();
    Ssh(const Ssh&) = delete;
    Ssh& operator=(const Ssh&) = delete;

    // Connects and logs in (TCP connect `timeout_s`, banner and log-in 20 s);
    // a host key that differs from the recorded one refuses the connection.
    // Records the host key afterwards. Throws SshError.
    Ssh& connect(double timeout_s = 15);

    // Runs one remote command; output streams read to their end, decoded as
    // UTF-8 with bad bytes replaced. Throws SshError.
    RunResult run(const std::string& cmd, double timeout_s = 25);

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
};

}  // namespace servers
