// The platform's table of content types by file extension: a built-in table
// of the common types, completed by the system's mime.types file. Read once;
// any thread.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// The content type for the file's extension (case-insensitive), or
// "application/octet-stream" when the extension is unknown.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace platform
