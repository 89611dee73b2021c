#include "platform/file_handle.h"

// What a handle does with its ownership is the same on every platform; only
// close() (in the _posix and _win forms) differs.
namespace platform {

FileHandle::FileHandle(FileHandle&& other) noexcept : native_(other.native_) {
    other.native_ = NONE;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        close();
        native_ = other.native_;
        other.native_ = NONE;
    }
    return *this;
}

FileHandle::~FileHandle() {
    close();
}

}  // namespace platform
