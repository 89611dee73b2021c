// The pool of provider API keys (`KeyPool`) and the placeholder that takes its
// place in gateway mode (`GatewayPool`), behind one interface `Pool`.
// Created once at load; every method may be called from any thread.
#pragma once

#include <boost/json/array.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace app {

class Pool {
public:
    virtual ~Pool() = default;
    virtual std::string base_url() const = 0;
    virtual int live_count() const = 0;                             // usable keys
    virtual std::string channel_label(std::string_view key) const = 0;
    virtual boost::json::array status() const = 0;                  // masked view
    virtual void load() = 0;                                        // re-read the key file
};

// Gateway mode: no keys, one channel, the gateway's label.
class GatewayPool final : public Pool {
public:
    std::string base_url() const override { return {}; }
    int live_count() const override { return 1; }
    std::string channel_label(std::string_view) const override;
    boost::json::array status() const override { return {}; }
    void load() override {}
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
    // Reads `path` at once; a file that cannot be read stops key-pool mode
    // (core::ConfigError).
    explicit KeyPool(std::filesystem::path path);

    std::string base_url() const override;
    int live_count() const override;
    std::string channel_label(std::string_view key) const override;
    boost::json::array status() const override;
    void load() override;

    static std::string mask(std::string_view key);

private:
    const std::filesystem::path path_;
    mutable std::mutex lock_;         // guards everything below
    std::string base_url_;            // guarded by lock_
    std::vector<KeyEntry> entries_;   // guarded by lock_
    std::size_t cursor_ = 0;          // guarded by lock_
};

std::string default_provider_base();  // the provider's endpoint, path /v1

}  // namespace app
