// The process's environment variables, and the one process-wide setting an
// entry makes before it serves (writes to a closed socket fail instead of
// ending the program). Reads from any thread; the entry sets before it
// starts other threads.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The variable's value (UTF-8); nothing when it is not set.
std::optional<std::string> environment_variable(const std::string& name);
// Sets the variable for this process and the programs it starts.
void set_environment_variable(const std::string& name, const std::string& value);

// A write to a socket or pipe whose reader has gone fails with an error
// rather than ending the process (SIGPIPE on POSIX; Windows never ends one).
void ignore_broken_pipes();

}  // namespace platform
