// `LocalEngineError`: the failure of the local engine, carrying one finished
// message for the user. The channel routing turns it into a failure of the
// image with the same message. Immutable once thrown; any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace local_engine {

class LocalEngineError : public std::runtime_error {
public:
    explicit LocalEngineError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace local_engine
