// `Guarded<T>`: a value and the mutex that guards it, where the value is
// reachable only inside `with_lock(fn)`, which calls `fn` with the mutex held
// and gives back what `fn` returns (never a reference into the value). The
// owner of the value owns the Guarded; any thread.
#pragma once

#include "core/mutex.h"
#include "core/thread_annotations.h"

#include <functional>
#include <type_traits>
#include <utility>

namespace core {

template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    template <class Fn>
    auto with_lock(Fn&& fn) EXCLUDES(mutex_) {
        static_assert(!std::is_reference_v<std::invoke_result_t<Fn, T&>>, "the value stays behind its lock");
        MutexLock held(mutex_);
        return std::invoke(std::forward<Fn>(fn), value_);
    }

    template <class Fn>
    auto with_lock(Fn&& fn) const EXCLUDES(mutex_) {
        static_assert(!std::is_reference_v<std::invoke_result_t<Fn, const T&>>, "the value stays behind its lock");
        MutexLock held(mutex_);
        return std::invoke(std::forward<Fn>(fn), std::as_const(value_));
    }

private:
    mutable Mutex mutex_;
    T value_ GUARDED_BY(mutex_);
};

}  // namespace core
