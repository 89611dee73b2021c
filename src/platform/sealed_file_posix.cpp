/*
 * Copies bytes into a memfd, seals it against change and sends ranges of it to sockets with
 * sendfile. A short head can go first through send_before, whose MSG_MORE holds it back until
 * send_to's data follows. Both senders return after one successful call, which may take fewer
 * bytes than asked, so the caller advances by the count and waits when would_block is set.
 */
#include "platform/sealed_file.h"

#include "platform/environment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

std::unique_ptr<SealedFile> SealedFile::make(std::string_view bytes) {
    ignore_broken_pipes();
    // Without MFD_ALLOW_SEALING the file would refuse the F_ADD_SEALS below.
    const int fd = ::memfd_create("kept", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return nullptr;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return nullptr;
        }
        done += static_cast<std::size_t>(n);
    }
    // From here on nobody, this process included, can change the bytes.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<SealedFile>(new SealedFile(fd, bytes.size()));
}

SealedFile::~SealedFile() {
    ::close(fd_);
}

std::int64_t SealedFile::send_before(NativeSocket s, std::string_view bytes, bool* would_block, int* error) {
    *would_block = false;
    *error = 0;
    for (;;) {
        const ssize_t n = ::send(s, bytes.data(), bytes.size(), MSG_MORE | MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            *would_block = true;
            return 0;
        }
        *error = errno;
        return -1;
    }
}

std::int64_t SealedFile::send_to(NativeSocket s, std::uint64_t offset, std::uint64_t count, bool* would_block,
                                 int* error) const {
    *would_block = false;
    *error = 0;
    if (offset >= size_) return 0;
    // Subtracting avoids the overflow that offset + count could have: size 100, offset 90, count
    // 50 leaves 10.
    if (count > size_ - offset) count = size_ - offset;
    // sendfile advances this local copy and leaves the descriptor's own position alone, so
    // concurrent sends of one file do not disturb each other.
    off_t at = static_cast<off_t>(offset);
    for (;;) {
        const ssize_t n = ::sendfile(s, fd_, &at, static_cast<std::size_t>(count));
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            *would_block = true;
            return 0;
        }
        *error = errno;
        return -1;
    }
}

}  // namespace platform
