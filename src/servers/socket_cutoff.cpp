#include "servers/socket_cutoff.h"

#include "servers/socket_io.h"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace servers {

namespace {

using Clock = std::chrono::steady_clock;

// The deadlines of every live cutoff, and the one thread that keeps them.
class Watcher {
public:
    // The process's watcher, its thread started at the first call. Throws
    // std::system_error when the thread cannot be had (a later call tries
    // again).
    static Watcher& get() {
        static std::once_flag once;
        static Watcher* watcher = nullptr;
        std::call_once(once, [] {
            auto* w = new Watcher;
            try {
                // Detached, and the watcher never freed: it serves every
                // connection until the process ends and keeps nothing alive.
                std::thread([w] { w->run(); }).detach();
            } catch (...) {
                delete w;
                throw;
            }
            watcher = w;
        });
        return *watcher;
    }

    void add(SocketCutoff* c, SteadyTime deadline, bool* watched) {
        std::lock_guard l(lock_);
        table_.emplace(deadline, Entry{c, watched});
        *watched = true;
        changed_.notify_one();
    }

    void remove(SocketCutoff* c, SteadyTime deadline, bool* watched) {
        std::lock_guard l(lock_);
        if (!*watched) return;  // already cut by the watcher
        auto [from, to] = table_.equal_range(deadline);
        for (auto it = from; it != to; ++it)
            if (it->second.cutoff == c) {
                table_.erase(it);
                break;
            }
        *watched = false;
        changed_.notify_one();
    }

private:
    struct Entry {
        SocketCutoff* cutoff;
        bool* watched;  // the cutoff's flag: in the table
    };

    void run() {
        std::unique_lock l(lock_);
        while (true) {
            if (table_.empty()) {
                changed_.wait(l, [this] { return !table_.empty(); });
                continue;
            }
            const SteadyTime due = table_.begin()->first;
            if (Clock::now() >= due) {
                Entry e = table_.begin()->second;
                table_.erase(table_.begin());
                *e.watched = false;
                e.cutoff->cut(false);  // under the lock: its owner cannot drop it meanwhile
                continue;
            }
            // Until the first deadline, or until the table's first entry is
            // another one (a nearer deadline came, or this one went).
            changed_.wait_until(l, due, [this, due] { return table_.empty() || table_.begin()->first != due; });
        }
    }

    std::mutex lock_;  // guards table_ and the `watched` flags of the cutoffs in it
    std::condition_variable changed_;
    std::multimap<SteadyTime, Entry> table_;
};

}  // namespace

SocketCutoff::SocketCutoff(int fd, SteadyTime deadline, std::stop_token stop)
    : dup_(duplicate(fd)), deadline_(deadline) {
    if (!dup_) throw std::system_error(errno, std::generic_category(), "dup");
    Watcher::get().add(this, deadline_, &watched_);
    // Runs at once, here, when the stop was already requested.
    if (stop.stop_possible()) on_stop_.emplace(std::move(stop), StopCut{this});
}

SocketCutoff::~SocketCutoff() {
    finish();
}

bool SocketCutoff::finish() {
    on_stop_.reset();  // waits for a stop that is being carried out
    Watcher::get().remove(this, deadline_, &watched_);
    return cut_.load();
}

void SocketCutoff::cut(bool stopped) {
    if (stopped) stopped_.store(true);
    if (!cut_.exchange(true)) shutdown_both(dup_.get());
}

}  // namespace servers
