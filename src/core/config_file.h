// Reading the program's JSON settings files. A missing file is not an error
// (its defaults apply); a file that cannot be read, is not JSON or whose top
// level is not an object is a `ConfigError` that names the file.
#pragma once

#include <boost/json/object.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace core {

// A setting that stops start-up. The message is one line, ready to print.
class ConfigError : public std::runtime_error {
public:
    explicit ConfigError(const std::string& message) : std::runtime_error(message) {}
};

// The file's object, or nothing when there is no file at `path`.
std::optional<boost::json::object> read_json_object_file(const std::filesystem::path& path);

// Typed reads of one setting, for the structs the settings files become at
// start. `where` names the file (or the file and object) for the message.
//
// A number: false, null, 0, "" and empty containers give `fallback`; true is
// 1; text must hold a decimal number. Throws ConfigError
// "<where>: <key> 不是数字：<value>" otherwise.
double number_setting(const boost::json::object& obj, std::string_view key, double fallback, std::string_view where);
double number_setting(const boost::json::value* value, double fallback, std::string_view where, std::string_view what);
// A text: nothing ("") when absent or falsy; ConfigError when it holds
// something other than text.
std::string text_setting(const boost::json::object& obj, std::string_view key, std::string_view where);

// Merges `overlay` into `base` one level deep: where both values are objects
// the base object is updated member by member, otherwise the overlay's value
// replaces the base's whole (lists are never merged).
void merge_one_level(boost::json::object& base, const boost::json::object& overlay);

}  // namespace core
