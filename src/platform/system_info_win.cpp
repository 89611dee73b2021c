/*
 * Answers from Win32 calls, turning wide results into paths or UTF-8; a failed lookup gives a
 * fallback path or an empty string.
 */
#include "platform/system_info.h"

#include "platform/wide_text_win.h"

#include <windows.h>

namespace platform {

std::filesystem::path executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::filesystem::current_path() / L"ovrin-studio.exe";
        // A full buffer means the name was cut: try again with more room.
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        // Room doubles from MAX_PATH: 260, 520 and so on to 33280, the first size past this limit
        // and the last one tried.
        if (buf.size() >= 32768) return std::filesystem::current_path() / L"ovrin-studio.exe";
        buf.resize(buf.size() * 2);
    }
    std::error_code ec;
    auto resolved = std::filesystem::canonical(std::filesystem::path(buf), ec);
    return ec ? std::filesystem::path(buf) : resolved;
}

std::string host_name() {
    DWORD size = 0;
    // This first call only asks for the size, terminator included; the second sets size to the
    // length without it, so the resize drops the trailing null.
    GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
    if (size == 0) return {};
    std::wstring buf(size, L'\0');
    if (!GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &size)) return {};
    buf.resize(size);
    return to_utf8(buf).value_or("");
}

std::string os_name() {
    return "Windows";
}

std::string machine_arch() {
    SYSTEM_INFO info{};
    // The native call matters for a 32-bit process on 64-bit x86 Windows: it gets AMD64 here,
    // where GetSystemInfo would say x86.
    GetNativeSystemInfo(&info);
    // The names Windows itself uses (PROCESSOR_ARCHITECTURE).
    switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return "AMD64";
    case PROCESSOR_ARCHITECTURE_ARM64: return "ARM64";
    case PROCESSOR_ARCHITECTURE_INTEL: return "x86";
    case PROCESSOR_ARCHITECTURE_ARM: return "ARM";
    default: return "";
    }
}

bool has_graphics_device() {
    return true;
}

}  // namespace platform
