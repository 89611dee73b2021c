// Data URIs as an upload or a reference image brings them: both splitters,
// then the lenient base64 decoder on what they found and on the raw input.
#include "app/store/image_store.h"
#include "core/base64.h"
#include "fuzz/targets.h"
#include "local_engine/reference_image.h"

#include <stdexcept>

namespace fuzz {

namespace {

// The decoder promises a text or std::runtime_error with a message, and a
// result no longer than three quarters of its input.
void decode(std::string_view text) {
    try {
        std::string out = core::base64_decode_lenient(text);
        if (out.size() > text.size() / 4 * 3 + 3) broken("base64: more bytes out than the text holds");
    } catch (const std::runtime_error& e) {
        if (std::string_view(e.what()).empty()) broken("base64: an error without a message");
    }
}

}  // namespace

int fuzz_data_uri(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string_view mime, b64;
    if (app::split_data_uri(text, &mime, &b64)) {
        if (!mime.starts_with("image/") || mime.size() <= 6 || b64.empty()) broken("split_data_uri: bad split");
        (void)app::ImageStore::extension_for(mime);
        decode(b64);
    }
    if (auto payload = local_engine::data_uri_payload(text)) {
        if (payload->empty()) broken("data_uri_payload: empty data");
        decode(*payload);
    }
    decode(text);
    return 0;
}

}  // namespace fuzz
