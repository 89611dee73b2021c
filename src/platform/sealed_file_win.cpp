#include "platform/sealed_file.h"

namespace platform {

// No sealed in-memory file here: the front sends its kept bytes itself.
std::unique_ptr<SealedFile> SealedFile::make(std::string_view) {
    return nullptr;
}

SealedFile::~SealedFile() = default;

std::int64_t SealedFile::send_before(NativeSocket, std::string_view, bool* would_block, int* error) {
    *would_block = false;
    *error = 0;
    return -1;
}

std::int64_t SealedFile::send_to(NativeSocket, std::uint64_t, std::uint64_t, bool* would_block, int* error) const {
    *would_block = false;
    *error = 0;
    return -1;
}

}  // namespace platform
