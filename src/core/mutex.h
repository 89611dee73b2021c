// `Mutex`, a std::mutex that clang's thread-safety analysis knows as a lock
// (libstdc++'s own is not annotated), `MutexLock`, its scoped holder, and
// `CondVar`, a condition variable waited on with a Mutex held. Any thread.
#pragma once

#include "core/thread_annotations.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace core {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
    friend class CondVar;
    std::mutex m_;
};

// Holds a Mutex from its construction to its end.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_;
};

class CondVar {
public:
    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

    // Waits, with `m` held by the caller, until `ready()` holds or `limit`
    // has passed; `ready` is called with `m` held. What `ready` last said.
    template <class Rep, class Period, class Ready>
    bool wait_for(Mutex& m, std::chrono::duration<Rep, Period> limit, Ready ready) REQUIRES(m) {
        std::unique_lock<std::mutex> held(m.m_, std::adopt_lock);
        const bool r = cv_.wait_for(held, limit, std::move(ready));
        held.release();  // still the caller's
        return r;
    }

    template <class Ready>
    void wait(Mutex& m, Ready ready) REQUIRES(m) {
        std::unique_lock<std::mutex> held(m.m_, std::adopt_lock);
        cv_.wait(held, std::move(ready));
        held.release();
    }

private:
    std::condition_variable cv_;
};

}  // namespace core
