// The codec module on libvips.
#include "codec/image_codec.h"

#include <vips/vips8>

namespace codec {
namespace {

class VipsCodec final : public ImageCodec {
public:
    std::string version() const override { return vips_version_string(); }
};

}  // namespace
}  // namespace codec

extern "C" __attribute__((visibility("default"))) codec::ImageCodec* ovrin_codec_create() {
    // Only the formats built into libvips are wanted; its optional loader
    // modules would drag in further libraries for nothing.
    if (VIPS_INIT("ovrin-studio") != 0) return nullptr;
    static codec::VipsCodec instance;
    return &instance;
}
