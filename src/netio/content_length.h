// How a request's Content-Length is read: as Python's int() reads text (white
// space around it, an optional sign, digits with single underscores between
// them), 0 or less meaning no body. `normalise_content_lengths` gives the HTTP
// parser a field block whose lengths it reads that way, keeping every field.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netio {

// The body length a Content-Length value gives: nothing when the text is not
// an integer, 0 for an integer of 0 or less, and the largest length there is
// for an integer past it.
std::optional<std::uint64_t> body_length_of(std::string_view value);

struct LengthFields {
    // The parser must read `parse_instead` in place of the block: some value
    // is written in a form it refuses or reads otherwise.
    bool rewritten = false;
    bool not_integer = false;  // some Content-Length value is not an integer
    bool malformed = false;    // a value holds a lone CR or LF: the head cannot be trusted
    // When rewritten: the values as received, one per Content-Length field in
    // order, trimmed and unfolded as the parser gives values.
    std::vector<std::string> received;
};

// `fields` is the field block of a whole head, from the first field line up to
// and including the blank line that ends it. When a value needs it, the block
// is copied into `parse_instead` with each Content-Length value replaced by
// its length in plain digits, or by "0" in every one of them when any value is
// not an integer (so that the rest of the head is still read).
LengthFields normalise_content_lengths(std::string_view fields, std::string& parse_instead);

}  // namespace netio
