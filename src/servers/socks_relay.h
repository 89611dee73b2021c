// The SOCKS5 relay on 127.0.0.1 whose connections leave through one SSH
// connection to a configured server, each as a direct-tcpip channel.
//
// Threads: an accept loop per running relay; one short-lived thread per
// accepted connection for the SOCKS dialogue, which then hands the socket to
// the SSH link's single I/O thread (relay_link.h), where every relayed
// connection is pumped; and the callers (request and job threads) of start,
// stop, status and proxies. `lock_` serialises start, stop and the
// check-and-reconnect step of opening a channel; `fields_` is a short lock of
// its own so that status and proxies never wait for a start in progress.
#pragma once

#include "servers/relay_link.h"
#include "servers/server_list.h"
#include "servers/socket_io.h"

#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

namespace servers {

class SocksRelay {
public:
    explicit SocksRelay(const ServerList& servers, RelayTimeouts timeouts = {});
    ~SocksRelay();  // stops, and waits for the dialogues still under way
    SocksRelay(const SocksRelay&) = delete;
    SocksRelay& operator=(const SocksRelay&) = delete;

    // Stops what ran, connects to the server and listens on a fresh port.
    // Returns status(); throws std::runtime_error (or SshError) with the reason.
    boost::json::object start(const std::string& server_id, const boost::json::object& cfg);
    // Starts the relay as `start` does unless it already runs over a live SSH
    // link; true when it was started by this call. Of several callers at
    // once, one starts it and the others find it running.
    bool start_unless_alive(const std::string& server_id, const boost::json::object& cfg);
    void stop();  // never fails; stopping a stopped relay does nothing

    struct Opened {
        std::shared_ptr<RelayLink> link;
        std::uint64_t id;
    };
    // A channel to dst:port, reconnecting a dead link in place first.
    Opened open_channel(const std::string& dst, int port);

    void note_error(const std::string& msg);
    bool active() const;
    std::string label() const;                   // the exit server's name, or ""
    std::optional<std::string> proxies() const;  // "socks5h://127.0.0.1:PORT" while running
    boost::json::object status() const;
    RelayCounters& counters() { return counters_; }

private:
    void start_locked(const std::string& server_id, const boost::json::object& cfg);
    void stop_locked();
    void accept_loop(int listen_fd);
    void wait_for_room(std::chrono::milliseconds at_most);  // until a dialogue ends, or at most that long
    void end_dialogue(int fd, bool close_it);
    void serve_client(int fd);

    const ServerList& servers_;
    const RelayTimeouts timeouts_;
    RelayCounters counters_;

    std::mutex lock_;            // the relay lock: start, stop, check-and-reconnect; guards the two below
    Fd listener_;                // the SOCKS port's socket while running
    std::thread accept_thread_;  // serves listener_

    mutable std::mutex fields_;           // guards the members below it, held only briefly
    std::optional<ServerRecord> server_;  // the exit server, also after a failed connect
    boost::json::object cfg_;             // settings of the last start
    std::optional<std::filesystem::path> key_path_;
    std::shared_ptr<RelayLink> link_;  // null while stopped (or after a failed reconnect)
    int port_ = 0;                     // 0 while stopped
    std::optional<double> since_;
    std::string last_error_;

    std::mutex dialogues_lock_;  // guards dialogues_
    std::condition_variable dialogues_done_;
    std::unordered_set<int> dialogues_;  // sockets of dialogues under way
};

}  // namespace servers
