/*
 * Fills the buffer chunk by chunk from the system's preferred generator.
 */
#include "platform/random.h"

#include <windows.h>

#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

void secure_random(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        // The length parameter is a 32-bit ULONG, so larger sizes are split: 0x18000000 bytes take
        // two calls, 0x10000000 and then 0x08000000.
        const ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            std::fputs("BCryptGenRandom failed\n", stderr);
            std::abort();  // a predictable id is worse than no program
        }
        p += chunk;
        size -= chunk;
    }
}

}  // namespace platform
