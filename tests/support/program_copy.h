// A root holding a copy of the console program with its resources, laid out
// as installed, for tests that start the program as a user would.
#pragma once

#include "support/child_process.h"
#include "support/no_account_service.h"
#include "support/temp_dir.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace testing_support {

class ProgramCopy {
public:
    explicit ProgramCopy(bool with_codec = true);
    const std::filesystem::path& root() const { return root_.path(); }
    void write(const std::string& rel, const std::string& text) const { root_.write(rel, text); }

    // Starts the copy with OVRIN_NO_BROWSER=1, OVRIN_PORT=0 and no account
    // service, each overridable through `env`; `max_open_files` limits its
    // descriptors (0: as this process has them).
    std::unique_ptr<ChildProcess> start(std::map<std::string, std::optional<std::string>> env = {},
                                        int max_open_files = 0) const;

private:
    TempDir root_;
};

}  // namespace testing_support
