// The console log: one line per request, warnings beginning with "  ! ",
// failure traces. Each line goes to standard error in one write, so lines of
// different threads never interleave. Any thread.
#pragma once

#include <exception>
#include <string_view>

namespace core {

void log_line(std::string_view line);          // the line, then a line break
void warn(std::string_view message);           // "  ! " and the message
void log_failure(std::string_view where, const std::exception& e);  // a trace of `e`

}  // namespace core
