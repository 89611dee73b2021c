// The console log: one line per request and failure traces on standard
// error; console messages and warnings (beginning with "  ! ") on standard
// output. Lines of different threads never interleave. Standard output is
// written line by line; standard error in batches, in the order the lines
// were logged, at most LOG_FLUSH_EVERY after a line (a trace at once), at
// flush_log() and at a normal exit. Any thread.
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

namespace core {

inline constexpr std::chrono::milliseconds LOG_FLUSH_EVERY{100};

void log_line(std::string_view line);                               // standard error: the line, then a line break
void flush_log();                                                   // writes what standard error's lines hold now
void say(std::string_view line);                                    // standard output: the line, then a line break
void warn(std::string_view message);                                // standard output: "  ! " and the message
void log_failure(std::string_view where, const std::exception& e);  // a trace of `e`

// "Traceback (<where>):\n  <type>: <text>", the trace log_failure writes.
std::string failure_report(std::string_view where, const std::exception& e);

}  // namespace core
