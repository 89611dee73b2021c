// `UserError`, the one failure of the service that carries a message meant
// for the user: the finished text (Chinese, as the pages show it), the HTTP
// status a route answers it with, and whether trying again later may help.
// Every module of the service raises it (or `OvrinAuth`, ovrin_auth.h);
// failures of other modules are turned into it where the service calls them.
// Immutable once thrown; any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace app {

class UserError : public std::runtime_error {
public:
    // 500 is what the front's failure guard answers for a failure of a route.
    explicit UserError(const std::string& message, int status = 500, bool retryable = false)
        : std::runtime_error(message), status_(status), retryable_(retryable) {}

    int status() const { return status_; }
    bool retryable() const { return retryable_; }

private:
    int status_;
    bool retryable_;
};

}  // namespace app
