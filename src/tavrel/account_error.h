// The failure of an account-service call, with a message ready for the user.
#pragma once

#include <stdexcept>
#include <string>

namespace tavrel {

class AccountError : public std::runtime_error {
public:
    // `status`: the HTTP status of the failed call; 0 when the service could
    // not be reached or its answer not read.
    AccountError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }
    std::string message() const { return what(); }

private:
    int status_;
};

}  // namespace tavrel
