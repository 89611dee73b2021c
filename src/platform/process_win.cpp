#include "platform/process.h"

#include "platform/process_win.h"
#include "platform/wide_text_win.h"

#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#include <system_error>

#ifndef ERROR_DIRECTORY_NOT_SUPPORTED
#define ERROR_DIRECTORY_NOT_SUPPORTED 336L  // "An operation is not supported on a directory."
#endif

namespace platform {

namespace {

// Starts `command_line` detached: no window, its own process group, the null
// device as its standard streams and no other handle of ours. 0, or the
// system's error code.
DWORD start_detached(const wchar_t* application, std::wstring command_line, const std::filesystem::path& cwd) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE null_in =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    HANDLE null_out =
        CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    auto close_nulls = [&] {
        if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
        if (null_out != INVALID_HANDLE_VALUE) CloseHandle(null_out);
    };
    if (null_in == INVALID_HANDLE_VALUE || null_out == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        close_nulls();
        return err;
    }
    // Only the two null handles are handed down: a handle of ours inherited
    // by accident (the HTTP listener) would keep its port taken for as long
    // as the child lives.
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    HANDLE handed[2] = {null_in, null_out};
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
        const DWORD err = GetLastError();
        close_nulls();
        return err;
    }
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed, sizeof handed, nullptr,
                                   nullptr)) {
        const DWORD err = GetLastError();
        DeleteProcThreadAttributeList(attributes);
        close_nulls();
        return err;
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = null_in;
    si.StartupInfo.hStdOutput = null_out;
    si.StartupInfo.hStdError = null_out;
    si.lpAttributeList = attributes;
    PROCESS_INFORMATION pi{};
    const DWORD flags =
        CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    const BOOL ok = CreateProcessW(application, command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                   cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
    const DWORD err = ok ? 0 : GetLastError();
    DeleteProcThreadAttributeList(attributes);
    close_nulls();
    if (!ok) return err ? err : ERROR_GEN_FAILURE;
    // Nothing to reap on Windows: closing our handles lets the child go.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
}

bool starts_with_web_scheme(const std::wstring& url) {
    auto lower = url.substr(0, 8);
    for (auto& c : lower) c = static_cast<wchar_t>(towlower(c));
    return lower.rfind(L"http://", 0) == 0 || lower.rfind(L"https://", 0) == 0;
}

// The shell puts a web address into the browser's command line in place of
// "%1", inside quotes of its own: a quote or a space in the address would end
// that argument and start others. Every character that a URL may not hold as
// it is (RFC 3986) is percent-encoded, which a browser reads as the same
// address; what is already encoded stays so.
std::wstring encode_for_shell(const std::wstring& url) {
    static constexpr wchar_t HEX[] = L"0123456789ABCDEF";
    std::wstring out;
    out.reserve(url.size());
    for (wchar_t c : url) {
        const bool encode = c <= 0x20 || c == 0x7F || (c < 0x80 && std::wcschr(L"\"<>\\^`{|}", c) != nullptr);
        if (!encode) {
            out += c;
            continue;
        }
        out += L'%';
        out += HEX[(c >> 4) & 0xF];
        out += HEX[c & 0xF];
    }
    return out;
}

bool shell_open(const std::wstring& target) {
    auto rc =
        reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return rc > 32;
}

}  // namespace

bool spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return false;
    std::vector<std::wstring> wide;
    for (const auto& a : argv) {
        auto w = to_wide(a);
        if (!w || w->find(L'\0') != std::wstring::npos) return false;
        wide.push_back(std::move(*w));
    }
    return start_detached(nullptr, windows_command_line(wide), {}) == 0;
}

bool open_url(const std::string& url) {
    // The shell opens whatever it is given, programs and documents alike:
    // only a web address goes to it here.
    auto wide = to_wide(url);
    if (!wide || wide->find(L'\0') != std::wstring::npos || !starts_with_web_scheme(*wide)) return false;
    return shell_open(encode_for_shell(*wide));
}

bool open_folder(const std::filesystem::path& folder) {
    // A folder, never a file: opening a file would run it.
    const DWORD attrs = GetFileAttributesW(folder.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return false;
    std::error_code ec;
    auto full = std::filesystem::absolute(folder, ec);
    return !ec && shell_open(full.native());
}

std::filesystem::path start_script_for(const std::filesystem::path& script) {
    return script;  // the PowerShell script named is the one run
}

std::filesystem::path powershell_path() {
    std::wstring dir(MAX_PATH, L'\0');
    const UINT n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    if (n == 0 || n >= dir.size()) return L"powershell.exe";
    dir.resize(n);
    return std::filesystem::path(dir) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
}

std::wstring start_script_command_line(const std::filesystem::path& powershell, const std::filesystem::path& script) {
    return windows_command_line({powershell.native(), L"-NoProfile", L"-NonInteractive", L"-ExecutionPolicy", L"Bypass",
                                 L"-File", script.native()});
}

void launch_start_script(const std::filesystem::path& script, const std::filesystem::path& cwd) {
    // PowerShell would start and then fail on its own, unseen: a missing
    // script is said here.
    const std::string name = to_utf8(script.native()).value_or("?");
    const DWORD attrs = GetFileAttributesW(script.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), name);
    if (attrs & FILE_ATTRIBUTE_DIRECTORY)
        throw std::system_error(ERROR_DIRECTORY_NOT_SUPPORTED, std::system_category(), name);
    // Absolute, since the child starts in `cwd`; the script is PowerShell's
    // -File argument, so its path is never read as a command.
    std::error_code ec;
    const auto file = std::filesystem::absolute(script, ec);
    if (ec) throw std::system_error(ec, name);
    // PowerShell from the system folder, never a powershell.exe that the
    // working folder or PATH happens to hold.
    const auto powershell = powershell_path();
    if (DWORD err = start_detached(powershell.c_str(), start_script_command_line(powershell, file), cwd); err != 0)
        throw std::system_error(static_cast<int>(err), std::system_category(),
                                to_utf8(powershell.native()).value_or("powershell.exe") + " -File " + name);
}

}  // namespace platform
