/*
 * Reads and sets variables through the wide Windows calls, converting names and values on the way.
 */
#include "platform/environment.h"

#include "platform/wide_text_win.h"

#include <windows.h>

#include <vector>

namespace platform {

std::optional<std::string> environment_variable(const std::string& name) {
    const auto wide_name = to_wide(name);
    if (!wide_name) return std::nullopt;
    std::vector<wchar_t> buf(256);
    for (;;) {
        // A result of 0 means missing, empty or failed, and only the last error tells them apart,
        // so an older code is cleared first.
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(wide_name->c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();  // set, and empty
        }
        // A value of 300 characters first returns 301, the buffer grows to that, and the second
        // call returns 300.
        if (n < buf.size()) return to_utf8(std::wstring_view(buf.data(), n));
        buf.resize(n);  // n counts the terminating null when the buffer was short
    }
}

void set_environment_variable(const std::string& name, const std::string& value) {
    const auto wide_name = to_wide(name);
    const auto wide_value = to_wide(value);
    if (wide_name && wide_value) SetEnvironmentVariableW(wide_name->c_str(), wide_value->c_str());
}

void ignore_broken_pipes() {}

}  // namespace platform
