// An upload of arbitrary bytes as an image: the first byte picks the type the
// data URI claims, the rest are the image's bytes, base64-encoded into the
// URI and stored through the real codec module (size read, shrunk when
// larger than the store's edge). Each stored upload is removed again. The
// header parsers the codec checks every image with are also run on the
// fuzzer's own bytes, so that a read past the end shows where it happens.
#include "app/errors/user_error.h"
#include "app/store/image_codec_handle.h"
#include "app/store/image_store.h"
#include "codec/image_header.h"
#include "core/base64.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/targets.h"
#include "fuzz/targets/scratch_file.h"

#include <filesystem>

namespace fuzz {

namespace {

constexpr std::string_view MIMES[] = {"image/png",  "image/jpeg",   "image/gif",  "image/webp",
                                      "image/tiff", "image/bmp",    "image/heic", "image/svg+xml",
                                      "image/avif", "image/x-icon", "image/jpg",  "image/PNG"};

app::ImageCodecHandle& codec_handle() {
    static app::ImageCodecHandle handle{std::filesystem::path(OVRIN_CODEC_MODULE)};
    return handle;
}

}  // namespace

int fuzz_upload(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::string_view mime = MIMES[in.byte() % std::size(MIMES)];
    const std::string_view bytes = in.rest();
    if (auto h = codec::read_image_header(bytes)) {
        if (h->width == 0 || h->height == 0 || h->width > INT32_MAX || h->height > INT32_MAX)
            broken("upload: a header of a size no image has");
        if (std::uint64_t{h->width} * h->height > h->decoded_pixels) broken("upload: fewer pixels decoded than shown");
    }
    const std::string uri = "data:" + std::string(mime) + ";base64," + core::base64_encode(bytes);

    app::ImageCodecHandle& codec = codec_handle();
    if (!codec.get()) broken("upload: the codec module did not load from " OVRIN_CODEC_MODULE);
    const std::filesystem::path uploads = scratch_dir("uploads");
    app::ImageStore store(uploads, scratch_dir("outputs"), codec);
    try {
        app::ImageRecord r = store.save_upload(uri);
        if (r.w < 0 || r.h < 0) broken("upload: a negative size");
    } catch (const app::UserError&) {
        // an empty upload: nothing to decode
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(uploads, ec)) std::filesystem::remove(entry, ec);
    return 0;
}

}  // namespace fuzz
