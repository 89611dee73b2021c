// JSON text for answers, requests and the files people read.
//
// Boost.JSON parses; this writes. Doubles come out as Python's repr writes
// them (shortest round trip, "100000.0", "0.0001", "1e-05", "1e+16"; never
// "1E0"); NaN and the infinities as null. Characters outside ASCII are
// written as they are unless `ascii` asks for escapes. Three layouts: compact
// (answers and requests), spaced (", " and ": ", the history line) and indented
// (two spaces a level, the state file). Stateless; any thread.
#pragma once

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace core {

enum class JsonLayout { compact, spaced, indented };

struct JsonStyle {
    JsonLayout layout = JsonLayout::compact;
    bool ascii = false;  // escape every character outside ASCII as \uXXXX
};

std::string to_json(const boost::json::value& v, JsonStyle style = {});
void append_json(std::string& out, const boost::json::value& v, JsonStyle style = {});

// A JSON number as a double; nothing for every other kind (bools included).
std::optional<double> json_number(const boost::json::value& v);

// Truth as people mean it in settings: null, false, 0, "" and empty
// containers are false; everything else is true.
bool json_truthy(const boost::json::value& v);

// The member `key` of `obj` as text, or `fallback` when absent or not text.
std::string json_string(const boost::json::object& obj, std::string_view key, std::string_view fallback = {});

}  // namespace core
