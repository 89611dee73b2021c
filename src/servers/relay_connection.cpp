/*
 * Carries bytes both ways between one SSH channel and one local socket. Channel data enters
 * through on_channel_data() while libssh runs; it goes straight to the socket if possible, else
 * waits in to_client_ and, beyond the cap, inside libssh until pump_to_client() fetches it. Client
 * bytes pass through pump_to_channel(), which reads no more while to_channel_ holds a remainder.
 * opened() comes first, then attach(); a false result from attach() or a pump means the connection
 * is over.
 */
#include "servers/relay_connection.h"

#include <algorithm>

namespace servers {

namespace {

constexpr std::size_t CLIENT_BUFFER_CAP = 1 << 20;  // kept for a slow local client; the rest waits in libssh

}  // namespace

RelayConnection::RelayConnection(std::uint64_t id, ssh_session_struct* session, std::string host, int port,
                                 RelayClock::time_point open_deadline, std::promise<std::string> opened,
                                 RelayCounters& counters)
    : id_(id),
      host_(std::move(host)),
      port_(port),
      open_deadline_(open_deadline),
      counters_(counters),
      opened_(std::move(opened)),
      channel_(session, *this) {}

RelayConnection::~RelayConnection() {
    // Removes the callbacks before anything else goes; the channel's own destructor then finds it
    // closed and does nothing.
    channel_.close();
    // A promise destroyed without a value would give the waiting thread a broken_promise exception
    // instead of a reason.
    if (!answered_) answer("通道已关闭");
}

void RelayConnection::answer(const std::string& why) {
    // A promise accepts one value and throws on a second, so the first answer stands.
    if (answered_) return;
    answered_ = true;
    opened_.set_value(why);
}

void RelayConnection::opened() {
    phase_ = Phase::open;
    last_ = RelayClock::now();
    answer("");
}

void RelayConnection::fail_open(const std::string& why) {
    // An empty answer means success to the waiting thread, so a failure without a reason must get
    // some text.
    answer(why.empty() ? std::string("通道打开失败") : why);
}

bool RelayConnection::attach(Fd fd, std::string first) {
    set_nonblocking(fd.get());
    fd_ = std::move(fd);
    // Channel data may already be buffered, since on_channel_data() stores it while there is no
    // socket; `first` therefore goes in front instead of being appended.
    to_client_.insert(0, first);  // the reply before any channel data
    phase_ = Phase::attached;
    last_ = RelayClock::now();
    return flush_to_client();
}

short RelayConnection::poll_events(bool session_write_pending) const {
    short want = 0;
    if (to_channel_.empty() && channel_.window() > 0 && !session_write_pending) want |= POLLIN;
    if (pending_to_client() > 0) want |= POLLOUT;
    return want;
}

bool RelayConnection::flush_to_client() {
    if (pending_to_client() > 0) {
        auto sent = send_some(fd_.get(), std::string_view(to_client_).substr(to_client_sent_));
        if (!sent) return false;
        if (*sent > 0) {
            // Only the offset moves after a partial send. With 5000 bytes waiting and 3000 sent,
            // the next flush starts at byte 3000; the string is cleared once all of it is out.
            to_client_sent_ += *sent;
            counters_.down.fetch_add(*sent, std::memory_order_relaxed);
            last_ = RelayClock::now();
        }
    }
    if (pending_to_client() == 0) {
        to_client_.clear();
        to_client_sent_ = 0;
    }
    return true;
}

// Straight to the local socket when it takes it, else kept up to the cap;
// what is not taken stays in libssh.
std::size_t RelayConnection::on_channel_data(const char* data, std::size_t len) {
    // Reporting everything as taken lets libssh discard data that nobody can receive any more.
    if (client_gone_) return len;
    std::size_t used = 0;
    // Sending directly is right only with nothing waiting; otherwise new bytes would overtake
    // older ones.
    if (fd_ && pending_to_client() == 0) {
        auto sent = send_some(fd_.get(), std::string_view(data, len));
        if (!sent) {
            client_gone_ = true;  // the loop ends the connection once libssh is done
            return len;
        }
        used = *sent;
        counters_.down.fetch_add(used, std::memory_order_relaxed);
        last_ = RelayClock::now();
    }
    // Sent bytes still in the string count against the cap too. With 1048000 of 1048576 used and
    // 1000 arriving, 576 are kept and 424 stay in libssh.
    std::size_t room = CLIENT_BUFFER_CAP > to_client_.size() ? CLIENT_BUFFER_CAP - to_client_.size() : 0;
    std::size_t keep = std::min(room, len - used);
    to_client_.append(data + used, keep);
    used += keep;
    if (used < len) held_in_libssh_ = true;
    return used;
}

bool RelayConnection::pump_to_client(short revents, std::vector<char>& buf) {
    if (revents & (POLLERR | POLLNVAL)) return false;
    if ((revents & POLLOUT) && !flush_to_client()) return false;
    // Pulls one buffer at a time and stops when the socket takes less than all of it, so the
    // backlog stays in libssh and the far side is slowed down.
    while (pending_to_client() == 0 && held_in_libssh_ && !client_gone_) {
        auto r = channel_.read_nonblocking(buf.data(), buf.size());
        if (r.failed) return false;
        if (r.end) remote_eof_ = true;
        if (r.end || r.n == 0) {
            held_in_libssh_ = false;
            break;
        }
        to_client_.append(buf.data(), r.n);
        if (!flush_to_client()) return false;
    }
    return !client_gone_;
}

bool RelayConnection::pump_to_channel(short revents, bool session_write_pending, std::vector<char>& buf) {
    // The remainder of an earlier read goes first, and nothing new is read until it is gone, which
    // keeps the client's bytes in order.
    if (!to_channel_.empty() && channel_.window() > 0 && !session_write_pending) {
        auto taken = channel_.write(to_channel_);
        if (!taken) return false;
        to_channel_.erase(0, *taken);
    }
    if (!(revents & (POLLIN | POLLHUP)) || !to_channel_.empty()) return true;
    std::uint32_t window = channel_.window();
    if (window == 0 && !(revents & POLLIN)) return false;  // hung up
    // Reads no more than the window allows: a window of 300 means at most 300 bytes. At window 0
    // one byte is still asked for, because a read is what reveals that the client has closed.
    std::size_t want = std::min<std::size_t>(buf.size(), std::max<std::uint32_t>(window, 1));
    auto n = recv_some(fd_.get(), buf.data(), want);
    if (!n) return false;  // the local client closed: the whole connection ends
    if (*n == 0) return true;
    counters_.up.fetch_add(*n, std::memory_order_relaxed);
    last_ = RelayClock::now();
    auto taken = channel_.write(std::string_view(buf.data(), *n));
    if (!taken) return false;
    // If 1000 bytes were read and the channel took 600, the last 400 wait here for the next call.
    if (*taken < *n) to_channel_.assign(buf.data() + *taken, *n - *taken);
    return true;
}

}  // namespace servers
