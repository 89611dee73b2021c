// The servers this installation knows: the built-in list (frontend, backend,
// plotting, tokyo) or the list of config/tavrel.json's `servers`, and the
// private-key lookup for each. Built once at load; read-only afterwards.
#pragma once

#include <boost/json/object.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace servers {

struct ServerRecord {
    std::string id;
    std::string name;
    std::string host;
    int port = 22;  // SSH port
    std::string user;
    std::string key;  // alias of the private key in the settings' `keys`
    bool ssh = true;  // false: inspected over HTTP only, never a relay exit
    std::string release;
    std::vector<std::string> services;
    std::string health;

    boost::json::object to_json() const;  // every member, `key` included
};

class ServerList {
public:
    // The built-in servers, unless `cfg` holds a `servers` list, which then
    // replaces them. Throws core::ConfigError, a one-line message naming the
    // item and member, for a list it cannot read: one that is not a list, an
    // item that is not an object, an id that is missing or not text, a port
    // that is not a whole number from 1 to 65535, a text member that is not
    // text, `services` that is not a list of text.
    explicit ServerList(const boost::json::object& cfg = {});

    const std::vector<ServerRecord>& all() const { return servers_; }  // SERVERS, in order
    const ServerRecord* find(const std::string& id) const;             // BY_ID

    static std::vector<ServerRecord> builtin();

private:
    std::vector<ServerRecord> servers_;
};

// The server's key file from `cfg`.`keys` when it names an existing file.
std::optional<std::filesystem::path> key_path_for(const ServerRecord& server, const boost::json::object& cfg);

}  // namespace servers
