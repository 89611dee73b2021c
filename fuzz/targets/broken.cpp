/*
 * Turns a target's finding into a process abort.
 */
#include "fuzz/targets.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

void broken(std::string_view what) {
    // The view may lack a terminating NUL.
    std::fprintf(stderr, "broken promise: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace fuzz
