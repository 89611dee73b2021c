// `StoredFile`: a regular file opened for one answer and sent from disk piece
// by piece, so that an answer of any size takes one piece of memory. The file
// is opened once: a file renamed over it meanwhile changes nothing of what
// this answer sends. Used by the connection thread of that answer.
#pragma once

#include "netio/response_writer.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>

namespace app {

class StoredFile final : public netio::BodySource {
public:
    // The file opened, or null when `file` is not a regular file or cannot
    // be opened.
    static std::unique_ptr<StoredFile> open(const std::filesystem::path& file);

    std::uint64_t size() const override { return size_; }
    std::size_t read(std::span<char> into) override;

private:
    StoredFile() = default;
    std::ifstream in_;
    std::uint64_t size_ = 0;
    std::uint64_t left_ = 0;
};

}  // namespace app
