// JSON text for answers, requests and the files people read.
//
// Boost.JSON parses, through `parse_json` and `JsonReader` (one value per
// text, nesting as deep as people write it); this writes. Doubles come out as Python's repr writes
// them (shortest round trip, "100000.0", "0.0001", "1e-05", "1e+16"; never
// "1E0"); NaN and the infinities as null. Characters outside ASCII are
// written as they are unless `ascii` asks for escapes. Three layouts: compact
// (answers and requests), spaced (", " and ": ", the history line) and indented
// (two spaces a level, the state file). Stateless; any thread, but one `JsonReader` is used by one thread at a time.
#pragma once

#include <boost/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// Parses `text` as one JSON value. On failure throws std::runtime_error with
// the parser's reason and where it stopped ("第 L 行第 C 列：...").
boost::json::value parse_json(std::string_view text);

// One parser for many texts, each read as parse_json reads it; its buffers
// are kept from one text to the next. One thread at a time.
class JsonReader {
public:
    JsonReader();
    // The value of `text`, or nothing with the reason in `ec` and the bytes
    // read before it in `used`.
    std::optional<boost::json::value> read(std::string_view text, boost::system::error_code& ec, std::size_t& used);

private:
    boost::json::stream_parser parser_;
};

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

// Member readers: every module reads the members of settings, bodies and
// answers through these, so that "absent", "null" and "of another kind" mean
// the same everywhere. Each returns null when the member is absent or not of
// the kind asked for.
const boost::json::value* json_member(const boost::json::object& obj, std::string_view key);
const boost::json::object* object_member(const boost::json::object& obj, std::string_view key);
const boost::json::array* array_member(const boost::json::object& obj, std::string_view key);
const boost::json::string* string_member(const boost::json::object& obj, std::string_view key);
// The member when it is present and truthy (see json_truthy).
const boost::json::value* truthy_member(const boost::json::object& obj, std::string_view key);

// The member `key` of `obj` as text, or `fallback` when absent or not text.
std::string json_string(const boost::json::object& obj, std::string_view key, std::string_view fallback = {});

// A value as people read it: text as it is, anything else as its JSON text.
std::string as_text(const boost::json::value& v);

// A member as answers are read leniently: "" when absent or falsy, text as
// it is, any other value as its JSON text.
std::string member_text(const boost::json::object& obj, std::string_view key);

// The member's truth (json_truthy), or `fallback` when it is absent.
bool member_truthy(const boost::json::object& obj, std::string_view key, bool fallback);

}  // namespace core
