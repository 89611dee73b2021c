// The pool of provider API keys (`KeyPool`) and the placeholder that takes its
// place in gateway mode (`GatewayPool`), behind one interface `Pool`: the key
// list, round-robin selection, cool-downs and retirement.
// Created once at load; every method may be called from any thread.
#pragma once

#include "core/mutex.h"
#include "core/thread_annotations.h"

#include <boost/json/array.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// How the key-pool channel keeps time: the two cool-downs, the pause after an
// ordinary failure, and the clock and sleep they are measured with. The
// defaults are the product's; tests shorten them or bring a clock of their own.
struct KeyPoolTimings {
    double queue_cooldown_s = 6.0;      // after a queue-full answer (KeyPool::QUEUE_COOLDOWN)
    double error_cooldown_s = 15.0;     // after any other failure (KeyPool::ERROR_COOLDOWN)
    double fail_pause_s = 1.5;          // call_with_rotation's pause after such a failure
    std::function<double()> now;        // seconds since the epoch; the system clock when empty
    std::function<void(double)> sleep;  // seconds; the calling thread sleeps when empty

    double clock() const;              // now(), or the system clock
    void pause(double seconds) const;  // sleep(seconds), or the thread's own; nothing for <= 0
};

// What became of a request made with a key, as the pool counts it.
enum class KeyOutcome {
    ok,    // answered: the key rests no longer
    busy,  // the provider's queue is full: a short rest
    dead,  // the provider refused the key: retired for good
    fail,  // any other failure: a longer rest
};

// What `acquire` hands out: a key, or none and how long to wait for one
// (-1 when no key is usable at all).
struct Acquired {
    std::optional<std::string> key;
    double wait = 0.0;
};

class Pool {
public:
    virtual ~Pool() = default;
    virtual std::string base_url() const = 0;
    virtual int live_count() const = 0;  // usable keys
    virtual std::string channel_label(std::string_view key) const = 0;
    virtual boost::json::array status() const = 0;  // masked view
    virtual void load() = 0;                        // re-read the key file
    virtual Acquired acquire() = 0;
    virtual void report(std::string_view key, KeyOutcome outcome, std::string_view detail = {}) = 0;
    virtual const KeyPoolTimings& timings() const = 0;
};

// Gateway mode: no keys, one channel, the gateway's label.
class GatewayPool final : public Pool {
public:
    std::string base_url() const override { return {}; }
    int live_count() const override { return 1; }
    std::string channel_label(std::string_view) const override;
    boost::json::array status() const override { return {}; }
    void load() override {}
    Acquired acquire() override { return {std::nullopt, -1.0}; }
    void report(std::string_view, KeyOutcome, std::string_view) override {}
    const KeyPoolTimings& timings() const override { return timings_; }

private:
    const KeyPoolTimings timings_{};  // braces: clang will not default-initialise a const of this type
};

struct KeyEntry {
    std::string key;
    bool enabled = true;
    std::string note;
    bool dead = false;
    double cooldown_until = 0.0;
    int ok = 0;
    int busy = 0;
    int fail = 0;
    std::string last_error;
};

class KeyPool final : public Pool {
public:
    static constexpr double QUEUE_COOLDOWN = 6.0;   // seconds a queue-full key rests
    static constexpr double ERROR_COOLDOWN = 15.0;  // seconds a failing key rests
    static constexpr double MIN_WAIT = 0.4;         // the shortest wait acquire asks for

    // Reads `path` at once; a file that cannot be read stops key-pool mode
    // (core::ConfigError).
    explicit KeyPool(std::filesystem::path path);
    KeyPool(std::filesystem::path path, KeyPoolTimings timings);

    std::string base_url() const override;
    int live_count() const override;
    std::string channel_label(std::string_view key) const override;
    boost::json::array status() const override;
    void load() override;

    // Round-robin over the enabled, living keys: the next one not cooling,
    // else none with the wait until the first cool-down ends (at least
    // MIN_WAIT), else none with -1. Keys are not leased.
    Acquired acquire() override;
    void report(std::string_view key, KeyOutcome outcome, std::string_view detail = {}) override;
    const KeyPoolTimings& timings() const override { return timings_; }

    // A key as people may see it: for one longer than 14 characters its
    // first 7, "…" and its last 4; for a shorter one its first 4 and "…";
    // and never more than a third of its characters, so a short key shows
    // proportionally less (first and last in the same 7 : 4 measure).
    static std::string mask(std::string_view key);

private:
    const std::filesystem::path path_;
    const KeyPoolTimings timings_;
    mutable core::Mutex lock_;
    std::string base_url_ GUARDED_BY(lock_);
    std::vector<KeyEntry> entries_ GUARDED_BY(lock_);
    std::size_t cursor_ GUARDED_BY(lock_) = 0;  // indexes the usable entries
};

std::string default_provider_base();  // the provider's endpoint, path /v1

}  // namespace app
