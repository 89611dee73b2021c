// A real OpenSSH server for one test: host key, configuration and
// authorized_keys made in a temporary directory, client keys of every kind
// the relay supports, listening on 127.0.0.1 on a port of its own.
#pragma once

#include "support/temp_dir.h"

#include <boost/json/object.hpp>

#include <filesystem>
#include <string>

namespace testing_support {

class Sshd {
public:
    Sshd();   // generates the keys and starts the server
    ~Sshd();  // stops it

    int port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path key(const std::string& kind) const;  // "rsa", "ed25519", "ecdsa"
    std::filesystem::path unauthorized_key() const;            // a key the server does not know

    void start();
    void stop();
    void new_host_key();   // a fresh host key, as after a reinstall (restart to take effect)
    void kill_sessions();  // ends every SSH connection, the server keeps listening

    // A new client key (called `name`) whose logins run `command` whatever
    // they ask for, as an authorized_keys "command=" line makes them.
    std::filesystem::path forced_key(const std::string& name, const std::string& command);

    // TCP connections to this server whose client end is still open in some
    // process (a connection closed on the client side no longer counts, its
    // lingering states included).
    int client_connections() const;

    // Settings for the workbench: a `servers` list with "backend" (and "plain",
    // which allows no SSH) on this server, `keys` and `known_hosts`.
    boost::json::object tavrel_cfg(const std::string& key_kind = "ed25519") const;
    std::filesystem::path known_hosts() const { return dir_.path() / "client" / "known_hosts"; }

private:
    TempDir dir_;
    int port_ = 0;
    std::string user_;
    int pid_ = -1;
};

}  // namespace testing_support
