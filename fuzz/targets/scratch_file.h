// A file of this process's own in the temporary directory, rewritten with
// each input, for the readers that take a path.
#pragma once

#include <filesystem>
#include <string_view>

namespace fuzz {

// Writes `bytes` to the scratch file named `name` and returns its path.
std::filesystem::path scratch_file(std::string_view name, std::string_view bytes);

// The scratch directory `name`, created empty on first use.
std::filesystem::path scratch_dir(std::string_view name);

}  // namespace fuzz
