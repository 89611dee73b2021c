// `OvrinAuth`: a cloud request cannot be authorised. Every key of the pool is
// disabled or retired, the login has expired, or the gateway answered 401.
// Its text is the message for the user; a route answers it with 401, and
// inside an image job it is an ordinary failure of that image.
#pragma once

#include "app/errors/user_error.h"

namespace app {

class OvrinAuth final : public UserError {
public:
    explicit OvrinAuth(const std::string& message) : UserError(message, 401) {}
};

}  // namespace app
