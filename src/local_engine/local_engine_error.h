// `LocalEngineError`, the one failure of the local engine that carries a
// finished message for the user (in Chinese, as the pages show it). The
// channel routing passes the message on unchanged. Immutable; any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace local_engine {

class LocalEngineError : public std::runtime_error {
public:
    explicit LocalEngineError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace local_engine
