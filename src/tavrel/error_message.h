// What the user is told when the account service answers with an error:
// fixed texts for the statuses that have one, the service's own words
// otherwise, and the field list of a failed validation. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

// The fixed text for `status` (401, 403, 422, 423, 429), if it has one.
std::optional<std::string> code_text(int status);

// The message for an error answer with this status and body.
std::string error_message(int status, std::string_view body);

}  // namespace tavrel
