/*
 * Converts text between UTF-8 and UTF-16, words Windows error codes, and builds command lines.
 * Both converters work in two passes, one to measure and one to fill, and give no value if either
 * pass fails. The error text goes through to_utf8, while the command line stays in UTF-16
 * throughout.
 */
#include "platform/wide_text_win.h"

#include <windows.h>

#include <climits>

namespace platform {

std::optional<std::wstring> to_wide(std::string_view utf8) {
    // The API treats a length of 0 as an error, so empty text is answered here and stays distinct
    // from a refusal.
    if (utf8.empty()) return std::wstring();
    if (utf8.size() > INT_MAX) return std::nullopt;
    // Counts UTF-16 units, not characters: a 4-byte UTF-8 sequence becomes a surrogate pair, so n
    // is 2. With an explicit length no terminating zero is counted or written.
    const int n =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), n) !=
        n)
        return std::nullopt;
    return out;
}

std::optional<std::string> to_utf8(std::wstring_view utf16) {
    if (utf16.empty()) return std::string();
    if (utf16.size() > INT_MAX) return std::nullopt;
    // For CP_UTF8 the last two arguments, default character and its flag, must be null or the call
    // fails.
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                            nullptr, nullptr) != n)
        return std::nullopt;
    return out;
}

std::string windows_error_text(unsigned long code) {
    wchar_t* text = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = n && text ? std::wstring(text, n) : std::wstring();
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.pop_back();
    std::string out = to_utf8(message).value_or("");
    if (out.empty()) out = "Windows error " + std::to_string(code);
    return out;
}

namespace {

void append_argument(std::wstring& line, const std::wstring& arg) {
    // Backslashes alone need no quoting, so C:\x is added unchanged.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them: then each is
        // doubled, and the quote itself escaped.
        if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
        else line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');  // before the closing quote
    line += L'"';
}

}  // namespace

std::wstring windows_command_line(const std::vector<std::wstring>& argv) {
    std::wstring line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) line += L' ';
        append_argument(line, argv[i]);
    }
    return line;
}

}  // namespace platform
