// The service's handle on the image codec module: whether it is available and,
// at first use, the loaded codec. Any thread; loading happens once.
#pragma once

#include "codec/image_codec.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace platform {
class SharedLibrary;
}

namespace app {

class ImageCodecHandle {
public:
    // `module` is the codec module's path; nothing is loaded yet.
    explicit ImageCodecHandle(std::filesystem::path module);
    ~ImageCodecHandle();

    // At load: the module is installed. After a failed load: false.
    bool available() const;

    // The codec, loaded on the first call; null when it cannot be loaded (the
    // reason is logged once as a warning and `available` turns false).
    codec::ImageCodec* get();

private:
    const std::filesystem::path module_;
    std::once_flag once_;
    mutable std::mutex lock_;  // guards the three below
    bool available_;
    std::unique_ptr<platform::SharedLibrary> library_;
    codec::ImageCodec* codec_ = nullptr;
};

// The module's place beside the running executable.
std::filesystem::path default_codec_module();

}  // namespace app
