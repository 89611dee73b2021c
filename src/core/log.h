// The console log: one line per request and failure traces on standard
// error; console messages and warnings (beginning with "  ! ") on standard
// output. Each line goes out in one write, so lines of different threads
// never interleave. Any thread.
#pragma once

#include <exception>
#include <string_view>

namespace core {

void log_line(std::string_view line);                               // standard error: the line, then a line break
void say(std::string_view line);                                    // standard output: the line, then a line break
void warn(std::string_view message);                                // standard output: "  ! " and the message
void log_failure(std::string_view where, const std::exception& e);  // a trace of `e`

// "Traceback (<where>):\n  <type>: <text>", the trace log_failure writes.
std::string failure_report(std::string_view where, const std::exception& e);

}  // namespace core
