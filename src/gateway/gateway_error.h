// `GatewayError`, the one failure the gateway client raises: an HTTP status
// (0 when no answer came), a machine-readable code, the text for the user,
// whether trying again later can help, and the further members of the
// gateway's error detail. Immutable once thrown; any thread.
#pragma once

#include <boost/json/object.hpp>

#include <stdexcept>
#include <string>

namespace gateway {

class GatewayError : public std::runtime_error {
public:
    GatewayError(int status, std::string code, const std::string& message, bool retryable = false,
                 boost::json::object extra = {})
        : std::runtime_error(message),
          status_(status),
          code_(std::move(code)),
          retryable_(retryable),
          extra_(std::move(extra)) {}

    int status() const { return status_; }
    const std::string& code() const { return code_; }
    std::string message() const { return what(); }
    bool retryable() const { return retryable_; }
    const boost::json::object& extra() const { return extra_; }

private:
    int status_;
    std::string code_;
    bool retryable_;
    boost::json::object extra_;
};

}  // namespace gateway
