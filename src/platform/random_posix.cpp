/*
 * Fills the buffer from getrandom, looping until all bytes are written or the process aborts.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace platform {

void secure_random(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("getrandom");
            std::abort();  // a predictable id is worse than no program
        }
        // A call may return fewer bytes than asked for; the next continues after them.
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace platform
