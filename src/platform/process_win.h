// What the Windows form of process.h builds before it starts anything.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// The system's own PowerShell (System32\WindowsPowerShell\v1.0).
std::filesystem::path powershell_path();

// powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -File SCRIPT
std::wstring start_script_command_line(const std::filesystem::path& powershell, const std::filesystem::path& script);

}  // namespace platform
