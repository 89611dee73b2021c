#include "netio/content_length.h"

#include <limits>

namespace netio {

namespace {

constexpr std::uint64_t LONGEST = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view NAME = "content-length";

// What int() skips around a number in text decoded as Latin-1, as header
// values are: ASCII white space, NEL and NBSP (not the separators 0x1C-0x1F,
// which str.strip() would take).
bool python_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xa0;
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_length_field(std::string_view line) {
    if (line.size() <= NAME.size() || line[NAME.size()] != ':') return false;
    for (std::size_t i = 0; i < NAME.size(); ++i)
        if (lower(line[i]) != NAME[i]) return false;
    return true;
}

// Calls `on_value` with the value of every Content-Length field of the block,
// in order: from just after the colon to the CRLF that ends the field, folded
// lines included.
template <class F>
void for_each_length(std::string_view fields, F&& on_value) {
    for (std::size_t at = 0; at < fields.size();) {
        std::size_t eol = fields.find("\r\n", at);
        if (eol == std::string_view::npos || eol == at) return;  // the blank line ends the block
        std::size_t next = eol + 2;
        if (!is_length_field(fields.substr(at, eol - at))) {
            at = next;
            continue;
        }
        // A value may go on over folded lines, which start with a blank.
        std::size_t end = eol;
        while (next < fields.size() && blank(fields[next])) {
            end = fields.find("\r\n", next);
            if (end == std::string_view::npos) end = fields.size();
            next = end + 2;
        }
        std::size_t value_begin = at + NAME.size() + 1;
        on_value(fields.substr(value_begin, end - value_begin));
        at = next;
    }
}

// A value the parser reads exactly as the rule does: digits alone on one
// line, short enough never to overflow.
bool plain(std::string_view value) {
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    if (value.empty() || value.size() > 19) return false;
    for (char c : value)
        if (!digit(c)) return false;
    return true;
}

bool lone_line_break(std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\r' && (i + 1 == value.size() || value[i + 1] != '\n')) return true;
        if (value[i] == '\n' && (i == 0 || value[i - 1] != '\r')) return true;
    }
    return false;
}

// The value as the parser hands values on: each folded line trimmed of blanks,
// the non-empty ones joined by one space.
std::string as_received(std::string_view value) {
    std::string out;
    for (;;) {
        std::size_t eol = value.find("\r\n");
        std::string_view piece = value.substr(0, eol);
        while (!piece.empty() && blank(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && blank(piece.back())) piece.remove_suffix(1);
        if (!piece.empty()) {
            if (!out.empty()) out += ' ';
            out.append(piece);
        }
        if (eol == std::string_view::npos) return out;
        value.remove_prefix(eol + 2);
    }
}

}  // namespace

std::optional<std::uint64_t> body_length_of(std::string_view v) {
    std::size_t i = 0, n = v.size();
    while (i < n && python_space(static_cast<unsigned char>(v[i]))) ++i;
    while (n > i && python_space(static_cast<unsigned char>(v[n - 1]))) --n;
    bool negative = false;
    if (i < n && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
    if (i == n || !digit(v[i])) return std::nullopt;
    std::uint64_t value = 0;
    for (; i < n; ++i) {
        if (v[i] == '_') {
            // Only between two digits: the one before was checked on its turn.
            if (i + 1 == n || !digit(v[i + 1])) return std::nullopt;
            continue;
        }
        if (!digit(v[i])) return std::nullopt;
        auto d = static_cast<std::uint64_t>(v[i] - '0');
        value = value > (LONGEST - d) / 10 ? LONGEST : value * 10 + d;
    }
    return negative ? 0 : value;
}

LengthFields normalise_content_lengths(std::string_view fields, std::string& parse_instead) {
    LengthFields result;
    // Almost every head has one plain length or none: look first, and copy
    // nothing unless some value needs it.
    bool all_plain = true;
    for_each_length(fields, [&](std::string_view value) {
        if (lone_line_break(value)) result.malformed = true;
        all_plain = all_plain && plain(value);
    });
    if (result.malformed || all_plain) return result;

    std::vector<std::optional<std::uint64_t>> lengths;
    for_each_length(fields, [&](std::string_view value) {
        lengths.push_back(body_length_of(value));
        result.not_integer = result.not_integer || !lengths.back();
        result.received.push_back(as_received(value));
    });
    result.rewritten = true;
    parse_instead.clear();
    parse_instead.reserve(fields.size() + 20 * lengths.size());
    std::size_t copied = 0, i = 0;
    for_each_length(fields, [&](std::string_view value) {
        auto begin = static_cast<std::size_t>(value.data() - fields.data());
        parse_instead.append(fields.substr(copied, begin - copied));
        parse_instead += ' ';
        parse_instead += result.not_integer ? std::string("0") : std::to_string(*lengths[i++]);
        copied = begin + value.size();
    });
    parse_instead.append(fields.substr(copied));
    return result;
}

}  // namespace netio
