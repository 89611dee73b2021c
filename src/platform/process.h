// Starting other programs without waiting for them: the default browser, the
// file manager, detached helpers, an engine's start script. Children get null
// standard streams and none of this process's other descriptors, and are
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

// The file this platform runs for a start script that installations name
// for Windows ("scripts/start-qwen.ps1"): on POSIX the shell script of the
// same name with ".sh" in place of the extension, beside it; on Windows that
// script itself.
std::filesystem::path start_script_for(const std::filesystem::path& script);

// Runs `script` (a path start_script_for gave) with /bin/sh, in a session of
// its own, with `cwd` as its working directory (inherited when empty), the
// null device as its standard streams and no window. Returns once it has
// started; it is neither waited for nor tracked. Throws std::system_error with
// the system's reason when the script is missing or cannot be started.
//
// The Windows form (process_win.cpp) runs the script named itself with
// powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -File
// <script>, CREATE_NO_WINDOW, detached.
void launch_start_script(const std::filesystem::path& script, const std::filesystem::path& cwd);

}  // namespace platform
