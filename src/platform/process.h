// Starting other programs without waiting for them: the default browser, the
// file manager, detached helpers. Children get null standard streams and are
// reaped in the background. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// Starts argv[0] (looked up on PATH) with the given arguments, detached from
// this process's session and standard streams. False when it could not start.
bool spawn_detached(const std::vector<std::string>& argv);

bool open_url(const std::string& url);                  // in the default browser
bool open_folder(const std::filesystem::path& folder);  // in the file manager

}  // namespace platform
