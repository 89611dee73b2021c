// The status script the inspection runs on each server, and the reading of
// what it prints.
#include "servers/server_inspection.h"

#include "core/text.h"
#include "core/utf8.h"

#include <array>

namespace servers {

namespace json = boost::json;

namespace {

// Seven fixed lines, then the release line and the service lines; the text
// begins and ends with a line break.
constexpr std::string_view STATUS_CMD = R"SH(
printf 'hostname=%s\n' "$(hostname)"
printf 'uptime=%s\n' "$(uptime -p 2>/dev/null | sed 's/^up //')"
printf 'load=%s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
awk '/MemTotal/{t=$2}/MemAvailable/{a=$2}END{printf "mem_used_pct=%.0f\nmem_total_gb=%.1f\n",(t-a)/t*100,t/1048576}' /proc/meminfo
df -P / | awk 'NR==2{gsub("%","",$5);printf "disk_used_pct=%s\ndisk_total_gb=%.0f\n",$5,$2/1048576}'
printf 'cpus=%s\n' "$(nproc)"
printf 'kernel=%s\n' "$(uname -r)"
{release}
{services}
)SH";

constexpr std::size_t ERROR_CHARS = 200;
constexpr std::string_view NO_OUTPUT = "状态命令无输出";

constexpr std::string_view RELEASE_MARKER = "{release}";
constexpr std::string_view SERVICES_MARKER = "{services}";

// The template with each marker replaced by its text, in one pass over the
// template alone: what is written in is never searched again, so a marker
// inside a path or a unit name stays text (filled one after the other, the
// second marker found could be the one inside the first one's quoted value).
std::string fill_markers(std::string_view tmpl, const std::string& release, const std::string& services) {
    std::string out;
    out.reserve(tmpl.size() + release.size() + services.size());
    std::size_t i = 0;
    while (i < tmpl.size()) {
        if (tmpl.substr(i).starts_with(RELEASE_MARKER)) {
            out += release;
            i += RELEASE_MARKER.size();
        } else if (tmpl.substr(i).starts_with(SERVICES_MARKER)) {
            out += services;
            i += SERVICES_MARKER.size();
        } else {
            out += tmpl[i++];
        }
    }
    return out;
}

// A path as a shell word: quoted whole, except that a leading "~/" stays
// outside the quotes so that the shell still expands it to the login's home.
std::string path_word(std::string_view path) {
    if (path.starts_with("~/")) return "~/" + shell_quote(path.substr(2));
    return shell_quote(path);
}

// The length of the line break at `s[i]`, 0 when there is none there: the
// breaks a lenient reader of text knows (\n, \r, \r\n, \v, \f, \x1c-\x1e,
// U+0085, U+2028, U+2029).
std::size_t line_break_at(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) return 1;
    if (s.substr(i).starts_with("\xC2\x85")) return 2;
    if (s.substr(i).starts_with("\xE2\x80\xA8") || s.substr(i).starts_with("\xE2\x80\xA9")) return 3;
    return 0;
}

template <typename F>
void for_each_line(std::string_view s, F&& f) {
    std::size_t start = 0, i = 0;
    while (i < s.size()) {
        if (std::size_t n = line_break_at(s, i)) {
            f(s.substr(start, i - start));
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < s.size()) f(s.substr(start));
}

}  // namespace

std::string shell_quote(std::string_view word) {
    std::string q = "'";
    for (char c : word) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    q += '\'';
    return q;
}

std::string status_cmd(const ServerRecord& s) {
    std::string release;
    if (!s.release.empty())
        release = "printf \"release=%s\\n\" \"$(readlink -f " + path_word(s.release) + " 2>/dev/null)\"";
    // The unit name goes in as printf's argument rather than into its format,
    // so that no character of it is read as a directive.
    std::string services;
    for (const auto& unit : s.services) {
        if (!services.empty()) services += '\n';
        std::string word = shell_quote(unit);
        services += "printf \"svc:%s=%s\\n\" " + word + " \"$(systemctl is-active " + word + " 2>/dev/null)\"";
    }
    return fill_markers(STATUS_CMD, release, services);
}

StatusOutput parse_status_output(std::string_view out, std::string_view err) {
    StatusOutput r;
    const std::string text = core::utf8_replace_invalid(out);
    for_each_line(text, [&](std::string_view line) {
        auto eq = line.find('=');
        if (eq == std::string_view::npos) return;
        std::string_view key = core::trim_unicode(line.substr(0, eq));
        std::string_view value = core::trim_unicode(line.substr(eq + 1));
        if (key.starts_with("svc:")) r.services[key.substr(4)] = value.empty() ? std::string_view("unknown") : value;
        else r.facts[key] = value;  // a repeated key keeps its place and takes the later value
    });
    const json::value* host = r.facts.if_contains("hostname");
    r.ok = host && host->is_string() && !host->get_string().empty();
    if (!r.ok) {
        std::string why(core::trim_unicode(core::utf8_replace_invalid(err)));
        if (why.empty()) why = NO_OUTPUT;
        r.error = core::utf8_prefix(why, ERROR_CHARS);
    }
    return r;
}

}  // namespace servers
