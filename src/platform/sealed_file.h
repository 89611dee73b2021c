// `SealedFile`: bytes kept in an anonymous in-memory file that can no longer
// change (a sealed memfd on Linux), so that the kernel can hand them to a
// socket without their passing through the process: the HTTP front keeps its
// pages so. Where the system has no such file (Windows), make() gives null
// and the caller sends the bytes itself. Immutable once made; any thread.
#pragma once

#include "platform/socket_wait.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace platform {

class SealedFile {
public:
    // The bytes in a sealed file, or null where there is none (or the
    // system refused one: no memory, no descriptor). Making one makes the
    // process ignore broken pipes (ignore_broken_pipes, as the entries do):
    // a send from a file cannot refuse the signal call by call.
    static std::unique_ptr<SealedFile> make(std::string_view bytes);
    ~SealedFile();
    SealedFile(const SealedFile&) = delete;
    SealedFile& operator=(const SealedFile&) = delete;

    std::uint64_t size() const { return size_; }

    // Gives the bytes from `offset`, at most `count` of them, to the
    // connected non-blocking socket `s`: how many went (0 with
    // `*would_block` when its buffer is full). -1 with `*error` the system's
    // code when the socket failed.
    std::int64_t send_to(NativeSocket s, std::uint64_t offset, std::uint64_t count, bool* would_block,
                         int* error) const;

    // Sends `bytes` that go before a send_to, which the kernel holds back
    // until those follow, so that both leave in the same packets (no wait
    // for the peer's acknowledgement of a short head). Returns as send_to.
    static std::int64_t send_before(NativeSocket s, std::string_view bytes, bool* would_block, int* error);

private:
    SealedFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    const int fd_;
    const std::uint64_t size_;
};

}  // namespace platform
