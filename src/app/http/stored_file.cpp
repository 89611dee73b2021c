#include "app/http/stored_file.h"

#include <algorithm>
#include <system_error>

namespace app {

std::unique_ptr<StoredFile> StoredFile::open(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return nullptr;
    std::unique_ptr<StoredFile> f(new StoredFile);
    // No buffer of the stream's own: the pieces are read straight into the
    // writer's buffer.
    f->in_.rdbuf()->pubsetbuf(nullptr, 0);
    f->in_.open(file, std::ios::binary);
    if (!f->in_) return nullptr;
    // The length of the file as opened (a rename over the name since the
    // look above leaves this one as it was).
    f->in_.seekg(0, std::ios::end);
    const auto end = f->in_.tellg();
    f->in_.seekg(0, std::ios::beg);
    if (end < 0 || !f->in_) return nullptr;
    f->size_ = f->left_ = static_cast<std::uint64_t>(end);
    return f;
}

std::size_t StoredFile::read(std::span<char> into) {
    const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(into.size(), left_));
    if (want <= 0) return 0;
    in_.read(into.data(), want);
    const auto got = in_.gcount();
    if (got <= 0) return 0;  // cut short since it was opened
    left_ -= static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
}

}  // namespace app
