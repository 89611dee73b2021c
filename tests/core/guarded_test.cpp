// Guarded values: every change made under the lock adds up across threads,
// the const form hands out the value read-only, and a condition variable
// waited on with the mutex held wakes on its predicate or gives up at its
// limit.
#include "core/guarded.h"
#include "core/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Guarded, ChangesFromManyThreadsAllCount) {
    core::Guarded<std::vector<int>> seen;
    constexpr int THREADS = 8, EACH = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) seen.with_lock([&](std::vector<int>& v) { v.push_back(t); });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen.with_lock([](const std::vector<int>& v) { return v.size(); }),
              static_cast<std::size_t>(THREADS * EACH));
}

TEST(Guarded, GivesBackWhatTheFunctionReturnsAndReadsConstThroughAConstGuard) {
    const core::Guarded<std::string> name("lane");
    const auto length = name.with_lock([](auto& s) {
        static_assert(std::is_const_v<std::remove_reference_t<decltype(s)>>, "read-only through a const Guarded");
        return s.size();
    });
    EXPECT_EQ(length, 4u);
    core::Guarded<std::string> copy("a");
    copy.with_lock([](std::string& s) { s += "b"; });
    EXPECT_EQ(copy.with_lock([](const std::string& s) { return s; }), "ab");
}

TEST(CondVar, WakesOnItsPredicateAndGivesUpAtItsLimit) {
    core::Mutex m;
    core::CondVar cv;
    bool ready = false;  // guarded by m
    std::thread setter([&] {
        core::MutexLock held(m);
        ready = true;
        cv.notify_all();
    });
    {
        core::MutexLock held(m);
        EXPECT_TRUE(cv.wait_for(m, 60s, [&] { return ready; }));
    }
    setter.join();
    core::MutexLock held(m);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(cv.wait_for(m, 50ms, [] { return false; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    // The caller holds the mutex again: a try from another thread fails.
    bool other_got_it = true;
    std::thread([&] {
        other_got_it = false;
        if (m.try_lock()) {
            other_got_it = true;
            m.unlock();
        }
    }).join();
    EXPECT_FALSE(other_got_it);
}

}  // namespace
