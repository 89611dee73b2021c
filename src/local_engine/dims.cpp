#include "local_engine/dims.h"

#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <optional>
#include <string>

namespace local_engine {

namespace {

constexpr int MIN_SIDE = 256;
constexpr int STEP = 32;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool all_space(std::string_view s) {
    return core::trim_unicode(s).empty();
}

// A whole number of any length, as its digits without leading zeros.
struct Whole {
    std::string_view digits;  // empty for zero

    static Whole of(std::string_view text) {
        while (!text.empty() && text.front() == '0') text.remove_prefix(1);
        return {text};
    }
    bool zero() const { return digits.empty(); }
    // Ordered by magnitude: more digits is larger, then digit by digit.
    int compare(const Whole& o) const {
        if (digits.size() != o.digits.size()) return digits.size() < o.digits.size() ? -1 : 1;
        return digits.compare(o.digits) < 0 ? -1 : digits.compare(o.digits) > 0 ? 1 : 0;
    }
    // The value, or INT_MAX when it is larger.
    int clamped() const {
        if (digits.size() > 9) return INT_MAX;
        int v = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), v);
        return v;
    }
    // The value as a double, with its last `drop` digits cut off first (the
    // same for both sides of a ratio keeps the ratio and the range of a double).
    double approx(std::size_t drop) const {
        if (drop >= digits.size()) return 0;
        double v = 0;
        std::from_chars(digits.data(), digits.data() + digits.size() - drop, v);
        return v;
    }
};

struct ExplicitSize {
    Whole width, height;
};

// "W x H" with the digits and white space the size may hold.
std::optional<ExplicitSize> explicit_size(std::string_view size) {
    std::string_view t = core::trim_unicode(size);
    std::size_t i = 0;
    while (i < t.size() && is_digit(t[i])) ++i;
    std::size_t j = t.size();
    while (j > i && is_digit(t[j - 1])) --j;
    if (i == 0 || j == t.size()) return std::nullopt;
    std::string_view mid = t.substr(i, j - i);
    // No white space character has an "x", "X" or the bytes of "×" in its UTF-8 form.
    std::size_t at = mid.find_first_of("xX\xC3");
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t len = 1;
    if (mid[at] == '\xC3') {
        if (mid.substr(at, 2) != "\xC3\x97") return std::nullopt;
        len = 2;
    }
    if (!all_space(mid.substr(0, at)) || !all_space(mid.substr(at + len))) return std::nullopt;
    return ExplicitSize{Whole::of(t.substr(0, i)), Whole::of(t.substr(j))};
}

// Digits with single underscores between them; at least one digit.
bool digit_part(std::string_view s, std::string& out) {
    if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) return false;
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (is_digit(s[k])) {
            out += s[k];
        } else if (s[k] != '_' || !is_digit(s[k + 1])) {  // s ends in a digit: k + 1 is inside
            return false;
        }
    }
    return true;
}

// A number as float() reads text: white space around it, a sign, digits
// with underscores between them, a point, an exponent. Only finite values
// within a double's normal range are taken ("inf", "nan", 1e400 and 1e-400
// are not numbers of a ratio); digits other than ASCII are not read.
std::optional<double> float_of(std::string_view text) {
    std::string_view s = core::trim_unicode(text);
    std::string clean;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        if (s.front() == '-') clean += '-';
        s.remove_prefix(1);
    }
    std::string_view mantissa = s, exponent;
    if (auto e = s.find_first_of("eE"); e != std::string_view::npos) {
        mantissa = s.substr(0, e);
        exponent = s.substr(e + 1);
        if (exponent.empty()) return std::nullopt;
    }
    auto point = mantissa.find('.');
    std::string_view whole = mantissa.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    if (whole.empty() && fraction.empty()) return std::nullopt;
    if (!whole.empty() && !digit_part(whole, clean)) return std::nullopt;
    if (point != std::string_view::npos) {
        clean += '.';
        if (!fraction.empty() && !digit_part(fraction, clean)) return std::nullopt;
    }
    if (!exponent.empty()) {
        clean += 'e';
        if (exponent.front() == '+' || exponent.front() == '-') {
            clean += exponent.front();
            exponent.remove_prefix(1);
        }
        if (!digit_part(exponent, clean)) return std::nullopt;
    }
    double v = 0;
    auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v);
    if (ec != std::errc() || end != clean.data() + clean.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

struct Ratio {
    double a = 1, b = 1;
};

Ratio ratio_of(std::string_view ratio) {
    if (ratio.empty()) ratio = "1:1";
    auto colon = ratio.find(':');
    if (colon == std::string_view::npos || ratio.find(':', colon + 1) != std::string_view::npos) return {};
    auto a = float_of(ratio.substr(0, colon));
    auto b = float_of(ratio.substr(colon + 1));
    if (!a || !b || *a <= 0 || *b <= 0) return {};
    return {*a, *b};
}

// The longest multiple of 32 that fits an int, so that no side overflows.
constexpr double MAX_SIDE = static_cast<double>(INT_MAX / STEP * STEP);

int snap(double v) {
    // nearbyint rounds halves to the even neighbour in the default rounding mode.
    double q = std::nearbyint(v / STEP) * STEP;
    if (!(q >= MIN_SIDE)) return MIN_SIDE;  // NaN too
    return static_cast<int>(std::min(q, MAX_SIDE));
}

// The other side: edge × small / large, in that order as exact integer
// arithmetic would round it; edge × (small / large) when the product
// overflows a double.
double share(double edge, double small, double large) {
    double v = edge * small / large;
    if (!std::isfinite(v)) v = edge * (small / large);
    return v;
}

// `wide`: a >= b, decided before a and b were rounded to doubles.
Dims sides(int edge, double a, double b, bool wide) {
    if (wide) return {snap(edge), snap(share(edge, b, a))};
    return {snap(share(edge, a, b)), snap(edge)};
}

}  // namespace

int size_edge(std::string_view size) {
    std::string upper(size.empty() ? std::string_view("1K") : size);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper == "1K") return 1024;
    if (upper == "2K") return 1536;
    if (upper == "3K" || upper == "4K") return 2048;
    return 1024;
}

Dims dims(std::string_view size, std::string_view ratio, int max_edge) {
    if (auto s = explicit_size(size)) {
        if (s->width.zero() && s->height.zero()) return {MIN_SIDE, MIN_SIDE};
        const bool wide = s->width.compare(s->height) >= 0;
        const Whole& large = wide ? s->width : s->height;
        const int edge = std::min(large.clamped(), max_edge);
        // Cut both to the 300 leading digits of the larger: a double holds them.
        const std::size_t drop = large.digits.size() > 300 ? large.digits.size() - 300 : 0;
        return sides(edge, s->width.approx(drop), s->height.approx(drop), wide);
    }
    const Ratio r = ratio_of(ratio);
    return sides(std::min(size_edge(size), max_edge), r.a, r.b, r.a >= r.b);
}

}  // namespace local_engine
