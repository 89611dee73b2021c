// UTF-8 <-> UTF-16 for the Windows API, strict both ways: a string that is not
// valid in its encoding (a lone surrogate, a broken UTF-8 sequence) is refused,
// never replaced or dropped. Also the command line CreateProcessW takes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::optional<std::wstring> to_wide(std::string_view utf8);
std::optional<std::string> to_utf8(std::wstring_view utf16);

// The system's message for a Windows error code, in UTF-8, without the line
// break it ends with.
std::string windows_error_text(unsigned long code);

// The command line that CommandLineToArgvW and the C runtime split back into
// exactly `argv`: every argument quoted when it is empty or holds a space, a
// tab or a quote, with backslashes doubled only where they precede a quote.
std::wstring windows_command_line(const std::vector<std::wstring>& argv);

}  // namespace platform
