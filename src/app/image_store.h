// The store of images as plain files: uploads in data/uploads (shrunk to
// MAX_EDGE), generated images in data/outputs (tagged with PNG text chunks),
// each named by its file id. No lock: ids of different calls differ. Any
// thread; failures are std::runtime_error with a message for the user.
#pragma once

#include "app/image_codec.h"
#include "app/paths.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace app {

struct Service;

inline constexpr int MAX_EDGE = 2048;
inline constexpr std::string_view TAG_COMMENT = "Simulated prediction output. Not real experimental data.";

struct ImageRecord {
    std::string id;
    std::string url;  // /files/uploads/<id> or /files/outputs/<id>
    int w = 0;
    int h = 0;
    std::uint64_t bytes = 0;

    boost::json::object to_json() const;  // id, url, w, h, bytes
};

class ImageStore {
public:
    ImageStore(const Paths& paths, ImageCodecHandle& codec) : paths_(paths), codec_(codec) {}

    ImageRecord save_upload(std::string_view data_uri);
    std::filesystem::path resolve_local(std::string_view file_id) const;
    std::string local_to_data_uri(std::string_view file_id) const;
    ImageRecord save_generated(std::string_view b64, std::string_view tag = "out");

    // Writes the five tags onto a stored generated image; never fails: the
    // file is either the old one or the tagged one.
    void tag_png(const std::filesystem::path& file, std::string_view prompt, std::string_view software,
                 std::string_view label) noexcept;

    // A fresh id for a generated image with `tag`, and the record of a file
    // written under it.
    std::string generated_id(std::string_view tag) const;
    ImageRecord output_record(const std::string& id, std::uint64_t bytes) const;

    static std::string extension_for(std::string_view mime);  // ".png" for an unknown type

private:
    const Paths& paths_;
    ImageCodecHandle& codec_;
};

// Downloads a result image from `url` into data/outputs (through the relay
// while it runs; CHANNEL_ERR when the relay is required but cannot come up).
ImageRecord download_result(Service& service, const std::string& url, std::string_view tag = "out");

}  // namespace app
