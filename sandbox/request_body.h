// Reading the JSON bodies that the gateway's and the provider's stand-ins
// are sent: the object itself, text members, and what a chat message or an
// image list holds.
#pragma once

#include "sandbox/stub_server.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace sandbox {

// The body as a JSON object; nullopt when it does not parse or is not one.
std::optional<boost::json::object> body_object(const StubRequest& r);

// Members are read with core's readers (core/json.h).

// A reference image as the API takes it: a data URI of an image or an
// http(s) URL.
bool reference_image(const boost::json::value& v);

// The text of a chat message's content: a string, or the "text" parts of a
// list joined by spaces.
std::string content_text(const boost::json::value& content);

}  // namespace sandbox
