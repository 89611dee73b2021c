/*
 * Opens the codec's shared library on the first call of get() and keeps it for the life of the
 * handle. The constructor only checks that the file exists, so available_ is provisional until
 * that first load confirms it or turns it false.
 */
#include "app/store/image_codec_handle.h"

#include "core/log.h"
#include "platform/shared_library.h"
#include "platform/system_info.h"

namespace app {

namespace {

// What the image library has to say about a file goes to the console as the
// service's own warnings do.
void codec_warning(std::string_view text) {
    core::warn("图像处理：" + std::string(text));
}

}  // namespace

ImageCodecHandle::ImageCodecHandle(std::filesystem::path module) : module_(std::move(module)) {
    std::error_code ec;
    available_ = std::filesystem::is_regular_file(module_, ec);
}

// Defined here, where SharedLibrary is a complete type, as the unique_ptr needs to delete it.
ImageCodecHandle::~ImageCodecHandle() = default;

bool ImageCodecHandle::available() const {
    std::lock_guard lock(lock_);
    return available_;
}

codec::ImageCodec* ImageCodecHandle::get() {
    // Loading runs without lock_, so available() can answer meanwhile; other callers of get() wait
    // in call_once.
    std::call_once(once_, [this] {
        std::string error;
        auto lib = platform::SharedLibrary::open(module_, &error);
        codec::ImageCodec* c = nullptr;
        if (lib) {
            auto create = reinterpret_cast<codec::CreateWithSinkFn>(lib->symbol(codec::CREATE_WITH_SINK_SYMBOL));
            if (!create) error = "no entry point in " + module_.string();
            else if (!(c = create(&codec_warning))) error = "the image library did not start";
        }
        std::lock_guard lock(lock_);
        if (!c) {
            available_ = false;
            core::warn("图像处理不可用：" + error);
        }
        library_ = std::move(lib);
        codec_ = c;
    });
    std::lock_guard lock(lock_);
    return codec_;
}

std::filesystem::path default_codec_module() {
    return platform::executable_path().parent_path() / codec::MODULE_NAME;
}

}  // namespace app
