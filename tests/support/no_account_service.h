// An account base where nothing listens, for tests that start the service
// or the program without an account service: no test reaches beyond
// 127.0.0.1.
#pragma once

namespace testing_support {

inline constexpr const char* NO_ACCOUNT_SERVICE = "http://127.0.0.1:9/api";

}  // namespace testing_support
