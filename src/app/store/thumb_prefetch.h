// `ThumbPrefetch`: makes the pictures of newly stored results in the
// background, one at a time, so that the gallery's first request for one
// finds it made rather than waiting for the image to be decoded. At most
// QUEUE results wait; more are left to be made on their first request as
// before. The worker thread starts with the first result and is stopped and
// waited for by the destructor. Owned by the service; stored() from any thread.
#pragma once

#include "app/store/thumb_store.h"
#include "core/mutex.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

namespace app {

class ThumbPrefetch {
public:
    static constexpr std::size_t QUEUE = 64;
    // How long one picture may wait for a turn beside the requests' own.
    static constexpr std::chrono::seconds TURN{60};

    explicit ThumbPrefetch(ThumbStore& thumbs) : thumbs_(thumbs) {}
    ~ThumbPrefetch();
    ThumbPrefetch(const ThumbPrefetch&) = delete;
    ThumbPrefetch& operator=(const ThumbPrefetch&) = delete;

    // The result `id` in data/outputs was stored and tagged; returns at once.
    void stored(const std::string& id);

    // Results left to their first request because the queue was full.
    std::uint64_t dropped() const;

private:
    void run();

    ThumbStore& thumbs_;
    mutable core::Mutex lock_;  // guards the members below
    core::CondVar wake_;        // a result came, or stop_
    std::deque<std::string> waiting_ GUARDED_BY(lock_);
    bool stop_ GUARDED_BY(lock_) = false;
    bool started_ GUARDED_BY(lock_) = false;
    std::uint64_t dropped_ GUARDED_BY(lock_) = 0;
    std::thread worker_;  // started under lock_, joined by the destructor
};

}  // namespace app
