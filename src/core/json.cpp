#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace core {
namespace {

void append_escaped(std::string& out, std::string_view s, bool ascii) {
    static constexpr char hex[] = "0123456789abcdef";
    auto u_escape = [&](unsigned cp) {
        out += "\\u";
        out += hex[(cp >> 12) & 0xF];
        out += hex[(cp >> 8) & 0xF];
        out += hex[(cp >> 4) & 0xF];
        out += hex[cp & 0xF];
    };
    // Bytes that are written as they are go in runs, not one by one.
    auto plain = [ascii](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && (c < 0x80 || !ascii); };
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (plain(c)) {
            size_t end = i + 1;
            while (end < s.size() && plain(static_cast<unsigned char>(s[end]))) ++end;
            out.append(s.data() + i, end - i);
            // Stops on the last byte of the run, since the loop's own ++i steps past it.
            i = end - 1;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        default: break;
        }
        if (c < 0x20) {
            u_escape(c);
        } else if (c < 0x80 || !ascii) {
            out += static_cast<char>(c);
        } else {
            // Decode one UTF-8 sequence; a broken one is escaped byte by byte as
            // if it were Latin-1, so the output stays valid JSON.
            int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
            unsigned cp = len == 4 ? c & 0x07 : len == 3 ? c & 0x0F : c & 0x1F;
            // A stray continuation byte has len 0 and a sequence cut off by the end of `s` fails
            // the size test, so the loop below never reads past the end.
            bool ok = len > 0 && i + len <= s.size();
            for (int k = 1; ok && k < len; ++k) {
                unsigned char cc = static_cast<unsigned char>(s[i + k]);
                ok = (cc & 0xC0) == 0x80;
                cp = (cp << 6) | (cc & 0x3F);
            }
            if (!ok) {
                // Uses up this one byte only; decoding starts afresh at the next.
                u_escape(c);
                continue;
            }
            i += len - 1;
            if (cp >= 0x10000) {
                cp -= 0x10000;
                u_escape(0xD800 + (cp >> 10));
                u_escape(0xDC00 + (cp & 0x3FF));
            } else {
                u_escape(cp);
            }
        }
    }
    out += '"';
}

// Doubles as Python's repr writes them: the shortest digits that read back
// as the same double, in fixed notation while the decimal exponent lies in
// [-4, 16) (with ".0" when integral), otherwise as d.ddde+XX with a sign and
// at least two exponent digits.
void append_double(std::string& out, double d) {
    // JSON has no notation for NaN or the infinities.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    // Without a precision argument to_chars gives the shortest digits that round-trip; the rest of
    // the function only rearranges them.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, end - buf);  // "-1.2345e+05": the shortest digits
    const std::size_t e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    int exp = 0;
    // from_chars rejects a leading '+', so that sign is skipped, while a '-' is left for it to
    // read: "e+05" gives 5, "e-05" gives -5.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    // The sign goes out first so that `digits` holds digits alone. Negative zero keeps its sign
    // and ends as "-0.0".
    if (mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;  // without the point
    for (char c : mantissa)
        if (c != '.') digits += c;
    const int n = static_cast<int>(digits.size());
    // 1e16 has the single digit 1 and becomes "1e+16"; 0.000015 becomes "1.5e-05".
    if (exp < -4 || exp >= 16) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += exp < 0 ? "e-" : "e+";
        if (std::abs(exp) < 10) out += '0';
        out += std::to_string(std::abs(exp));
    } else if (exp < 0) {
        // 0.00012 is 1.2e-04: three zeros after the point, then "12".
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    } else if (exp + 1 >= n) {
        // All digits lie before the point, so zeros fill up to it: 100000 has digit "1" and exp 5,
        // hence five zeros and ".0".
        out += digits;
        out.append(static_cast<std::size_t>(exp + 1 - n), '0');
        out += ".0";
    } else {
        // The point falls inside the digits: "12345" with exp 2 splits after three, giving
        // "123.45".
        out.append(digits, 0, static_cast<std::size_t>(exp + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exp + 1));
    }
}

void newline(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
}

// `depth` is the level of the value itself: its items are indented one level deeper and its
// closing bracket returns to `depth`. Only the indented layout uses it. The recursion goes as deep
// as the value is nested.
void write(std::string& out, const boost::json::value& v, const JsonStyle& st, int depth) {
    const bool indented = st.layout == JsonLayout::indented;
    const char* item_sep = st.layout == JsonLayout::spaced ? ", " : ",";
    const char* key_sep = st.layout == JsonLayout::compact ? ":" : ": ";
    switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: append_double(out, v.get_double()); break;
    case boost::json::kind::string: append_escaped(out, v.get_string(), st.ascii); break;
    case boost::json::kind::array: {
        const auto& a = v.get_array();
        out += '[';
        bool first = true;
        for (const auto& e : a) {
            if (!first) out += indented ? "," : item_sep;
            first = false;
            if (indented) newline(out, depth + 1);
            write(out, e, st, depth + 1);
        }
        // An empty container gets no line break and stays "[]" in every layout.
        if (indented && !a.empty()) newline(out, depth);
        out += ']';
        break;
    }
    case boost::json::kind::object: {
        const auto& o = v.get_object();
        out += '{';
        bool first = true;
        for (const auto& kv : o) {
            if (!first) out += indented ? "," : item_sep;
            first = false;
            if (indented) newline(out, depth + 1);
            // Keys need the same escaping as text values. Members come in the object's own order,
            // unsorted.
            append_escaped(out, kv.key(), st.ascii);
            out += key_sep;
            write(out, kv.value(), st, depth + 1);
        }
        if (indented && !o.empty()) newline(out, depth);
        out += '}';
        break;
    }
    }
}

}  // namespace

// Adds to whatever `out` already holds, so a caller can build a longer text around the value.
void append_json(std::string& out, const boost::json::value& v, JsonStyle style) {
    write(out, v, style, 0);
}

std::string to_json(const boost::json::value& v, JsonStyle style) {
    std::string out;
    write(out, v, style, 0);
    return out;
}

// Integers beyond 2^53 may be rounded to the nearest double: 9007199254740993 comes back as
// 9007199254740992.
std::optional<double> json_number(const boost::json::value& v) {
    switch (v.kind()) {
    case boost::json::kind::int64: return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64: return static_cast<double>(v.get_uint64());
    case boost::json::kind::double_: return v.get_double();
    default: return std::nullopt;
    }
}

// Text is judged by length alone, so "0" and "false" are true. NaN is true as well, since it
// compares unequal to 0.0; negative zero is false.
bool json_truthy(const boost::json::value& v) {
    switch (v.kind()) {
    case boost::json::kind::null: return false;
    case boost::json::kind::bool_: return v.get_bool();
    case boost::json::kind::int64: return v.get_int64() != 0;
    case boost::json::kind::uint64: return v.get_uint64() != 0;
    case boost::json::kind::double_: return v.get_double() != 0.0;
    case boost::json::kind::string: return !v.get_string().empty();
    case boost::json::kind::array: return !v.get_array().empty();
    case boost::json::kind::object: return !v.get_object().empty();
    }
    return false;
}

// Null here means absent. A member holding JSON null yields a valid pointer to a null value, which
// callers must tell apart.
const boost::json::value* json_member(const boost::json::object& obj, std::string_view key) {
    return obj.if_contains(key);
}

const boost::json::object* object_member(const boost::json::object& obj, std::string_view key) {
    const boost::json::value* v = obj.if_contains(key);
    return v && v->is_object() ? &v->get_object() : nullptr;
}

const boost::json::array* array_member(const boost::json::object& obj, std::string_view key) {
    const boost::json::value* v = obj.if_contains(key);
    return v && v->is_array() ? &v->get_array() : nullptr;
}

const boost::json::string* string_member(const boost::json::object& obj, std::string_view key) {
    const boost::json::value* v = obj.if_contains(key);
    return v && v->is_string() ? &v->get_string() : nullptr;
}

// Merges absent and falsy into one null result; use json_member where the difference matters.
const boost::json::value* truthy_member(const boost::json::object& obj, std::string_view key) {
    const boost::json::value* v = obj.if_contains(key);
    return v && json_truthy(*v) ? v : nullptr;
}

// Empty text counts as present: "" is returned, not `fallback`.
std::string json_string(const boost::json::object& obj, std::string_view key, std::string_view fallback) {
    const boost::json::string* s = string_member(obj, key);
    return s ? std::string(*s) : std::string(fallback);
}

std::string as_text(const boost::json::value& v) {
    return v.is_string() ? std::string(v.get_string()) : to_json(v);
}

// The truth test comes before the conversion, so 0 and false give "" here, though as_text alone
// would give "0" and "false".
std::string member_text(const boost::json::object& obj, std::string_view key) {
    const boost::json::value* v = truthy_member(obj, key);
    return v ? as_text(*v) : std::string();
}

// `fallback` covers absence only; a member set to null is false even when `fallback` is true.
bool member_truthy(const boost::json::object& obj, std::string_view key, bool fallback) {
    const boost::json::value* v = obj.if_contains(key);
    return v ? json_truthy(*v) : fallback;
}

namespace {

boost::json::parse_options reader_options() {
    boost::json::parse_options opts;
    opts.max_depth = 512;  // people nest deeper than the library's default of 32
    return opts;
}

}  // namespace

JsonReader::JsonReader() : parser_({}, reader_options()) {}

std::optional<boost::json::value> JsonReader::read(std::string_view text, boost::system::error_code& ec,
                                                   std::size_t& used) {
    parser_.reset();
    ec = {};
    used = parser_.write_some(text.data(), text.size(), ec);
    if (!ec) parser_.finish(ec);
    if (ec) return std::nullopt;
    // One value per text: only white space may follow it.
    for (std::size_t i = used; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        used = i;
        ec = boost::json::error::extra_data;
        return std::nullopt;
    }
    return parser_.release();
}

boost::json::value parse_json(std::string_view text) {
    JsonReader reader;
    boost::system::error_code ec;
    std::size_t used = 0;
    std::optional<boost::json::value> value = reader.read(text, ec, used);
    if (!value) {
        std::size_t line = 1, col = 1;
        for (std::size_t i = 0; i < used && i < text.size(); ++i) {
            if (text[i] == '\n') {
                ++line;
                col = 1;
            } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                ++col;  // characters, not bytes
            }
        }
        throw std::runtime_error("第 " + std::to_string(line) + " 行第 " + std::to_string(col) + " 列：" +
                                 ec.message());
    }
    return std::move(*value);
}

}  // namespace core
