// The SSH-tunnelled SOCKS5 relay. Created idle at load and owned by the
// service; `stop` may be called from any thread and never fails.
#pragma once

#include <atomic>

namespace servers {

class SocksRelay {
public:
    SocksRelay() = default;
    SocksRelay(const SocksRelay&) = delete;
    SocksRelay& operator=(const SocksRelay&) = delete;

    bool running() const { return running_.load(); }
    void stop() { running_.store(false); }

private:
    std::atomic<bool> running_{false};
};

}  // namespace servers
