/*
 * Lays out a temporary root with the built program, its web tree, an empty config directory and,
 * if asked, the codec library, then launches the copied binary as a child process.
 */
#include "support/program_copy.h"

namespace testing_support {

namespace fs = std::filesystem;

ProgramCopy::ProgramCopy(bool with_codec) {
    const fs::path build(OVRIN_BUILD_DIR);
    fs::copy(build / "ovrin-studio", root_.path() / "ovrin-studio");
    if (with_codec) fs::copy(build / "libovrin-codec.so", root_.path() / "libovrin-codec.so");
    fs::copy(build / "web", root_.path() / "web", fs::copy_options::recursive);
    fs::create_directories(root_.path() / "config");
}

std::unique_ptr<ChildProcess> ProgramCopy::start(std::map<std::string, std::optional<std::string>> env,
                                                 int max_open_files) const {
    ChildOptions o;
    o.max_open_files = max_open_files;
    o.argv = {(root_.path() / "ovrin-studio").string()};
    o.env = {{"OVRIN_NO_BROWSER", "1"}, {"ACCOUNT_API_BASE", NO_ACCOUNT_SERVICE}, {"OVRIN_PORT", "0"}};
    // Assignment, since an insert would keep the default: an OVRIN_PORT of nullopt replaces "0"
    // and unsets it.
    for (auto& [k, v] : env) o.env[k] = v;
    return std::make_unique<ChildProcess>(o);
}

}  // namespace testing_support
