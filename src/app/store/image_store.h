// The store of images as plain files: uploads in data/uploads (shrunk to
// MAX_EDGE), generated images in data/outputs (tagged with PNG text chunks),
// each named by its file id. No lock: ids of different calls differ. Any
// thread; failures are UserError.
#pragma once

#include "app/store/image_codec_handle.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace app {

inline constexpr int MAX_EDGE = 2048;
inline constexpr std::string_view TAG_COMMENT = "Simulated prediction output. Not real experimental data.";
inline constexpr std::string_view TAG_PARAMETERS = "Parameters";

struct ImageRecord {
    std::string id;
    std::string url;  // /files/uploads/<id> or /files/outputs/<id>
    int w = 0;
    int h = 0;
    std::uint64_t bytes = 0;

    boost::json::object to_json() const;  // id, url, w, h, bytes
};

// Splits "data:" MIME ";base64," TEXT, where MIME is "image/" and at least
// one of [a-zA-Z0-9.+-], and TEXT anything non-empty; false for any other text.
bool split_data_uri(std::string_view text, std::string_view* mime, std::string_view* b64);

class ImageStore {
public:
    ImageStore(std::filesystem::path upload_dir, std::filesystem::path output_dir, ImageCodecHandle& codec)
        : upload_dir_(std::move(upload_dir)), output_dir_(std::move(output_dir)), codec_(codec) {}

    ImageRecord save_upload(std::string_view data_uri);
    std::filesystem::path resolve_local(std::string_view file_id) const;
    std::string local_to_data_uri(std::string_view file_id) const;
    ImageRecord save_generated(std::string_view b64, std::string_view tag = "out");

    // Writes the five tags onto a stored generated image, and after them
    // `parameters` (the job's settings as a JSON text) as the tag
    // TAG_PARAMETERS when it is not empty; never fails: the file is either
    // the old one or the tagged one.
    void tag_png(const std::filesystem::path& file, std::string_view prompt, std::string_view software,
                 std::string_view label, std::string_view parameters = {}) noexcept;

    // A fresh id for a generated image with `tag`; the record of `bytes`
    // written under it in data/outputs (written whole, then renamed).
    std::string generated_id(std::string_view tag) const;
    ImageRecord store_output(const std::string& id, std::string_view bytes);

    const std::filesystem::path& output_dir() const { return output_dir_; }

    // The extension an upload of `mime` is stored under: never one a browser
    // renders as a document; ".png" for an unknown type.
    static std::string extension_for(std::string_view mime);

private:
    ImageRecord output_record(const std::string& id, std::uint64_t bytes) const;

    const std::filesystem::path upload_dir_;
    const std::filesystem::path output_dir_;
    ImageCodecHandle& codec_;
};

}  // namespace app
