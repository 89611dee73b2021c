// The status script's text, its shell words, and the reading of what it
// prints; the script run by a real shell on this machine.
#include "servers/server_inspection.h"

#include "core/json.h"
#include "core/utf8.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using servers::parse_status_output;
using servers::ServerRecord;
using servers::status_cmd;
using servers::StatusOutput;
using testing_support::TempDir;

// The seven lines that do not depend on the record, after a leading line break. A doubled
// backslash here is one backslash in the script, so printf and awk make the line breaks when they
// run. /proc/meminfo counts in KiB: MemTotal 8388608 with MemAvailable 2097152 gives
// mem_used_pct=75 and mem_total_gb=8.0.
const std::string FIXED_LINES =
    "\n"
    "printf 'hostname=%s\\n' \"$(hostname)\"\n"
    "printf 'uptime=%s\\n' \"$(uptime -p 2>/dev/null | sed 's/^up //')\"\n"
    "printf 'load=%s\\n' \"$(cut -d' ' -f1-3 /proc/loadavg)\"\n"
    "awk '/MemTotal/{t=$2}/MemAvailable/{a=$2}END{printf "
    "\"mem_used_pct=%.0f\\nmem_total_gb=%.1f\\n\",(t-a)/t*100,t/1048576}' /proc/meminfo\n"
    "df -P / | awk 'NR==2{gsub(\"%\",\"\",$5);printf \"disk_used_pct=%s\\ndisk_total_gb=%.0f\\n\",$5,$2/1048576}'\n"
    "printf 'cpus=%s\\n' \"$(nproc)\"\n"
    "printf 'kernel=%s\\n' \"$(uname -r)\"\n";

// Compares the script byte for byte, so a change to the wording in status_cmd has to be made here
// as well.
TEST(StatusCmd, NineLinesWithTheReleaseAndServicesFilledIn) {
    ServerRecord none;
    // No release, no services: lines 8 and 9 are empty, the text still ends
    // with a line break.
    EXPECT_EQ(status_cmd(none), FIXED_LINES + "\n\n");

    ServerRecord s;
    s.release = "/srv/app/current";
    s.services = {"nginx", "tavrel-api"};
    // Each service has its own line with the name in it twice: once as an argument of printf,
    // where a % in it is not read as a format, and once as the unit systemctl is asked about.
    EXPECT_EQ(status_cmd(s), FIXED_LINES +
                                 "printf \"release=%s\\n\" \"$(readlink -f '/srv/app/current' 2>/dev/null)\"\n"
                                 "printf \"svc:%s=%s\\n\" 'nginx' \"$(systemctl is-active 'nginx' 2>/dev/null)\"\n"
                                 "printf \"svc:%s=%s\\n\" 'tavrel-api' \"$(systemctl is-active 'tavrel-api' "
                                 "2>/dev/null)\"\n");
}

TEST(ShellQuote, EveryCharacterStaysLiteral) {
    struct Case {
        const char* word;
        const char* quoted;
    };
    // In the last case the outer quotes enclose two quotes, each written as '\'' in turn; the
    // shell reads the result as an empty string, a literal quote, an empty string, a literal quote
    // and an empty string, all one word.
    const Case cases[] = {
        {"plain", "'plain'"},                            //
        {"", "''"},                                      // an empty word is still one word
        {"it's", "'it'\\''s'"},                          // a quote ends, is escaped, reopens
        {"$(id) `id` \"x\" *", "'$(id) `id` \"x\" *'"},  // nothing expands inside single quotes
        {"''", "''\\'''\\'''"},                          // quotes only
    };
    for (const auto& c : cases) EXPECT_EQ(servers::shell_quote(c.word), c.quoted) << c.word;
}

// What /bin/sh prints for `script`.
std::string run_sh(const std::string& script, const TempDir& dir) {
    // The script goes through a file, so its own quotes need no second layer for the shell that
    // popen starts. The file's path does pass through that shell unquoted.
    auto file = dir.write("script.sh", script);
    std::FILE* p = ::popen(("/bin/sh " + file.string() + " 2>/dev/null").c_str(), "r");
    std::string out;
    // fread gives 0 at the end of the output, which ends the loop; appending by length keeps NUL
    // bytes too.
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(StatusCmd, ReleasePathsAndUnitNamesReachTheCommandsAsWritten) {
    // Paths and unit names with blanks, quotes and shell syntax in them
    // resolve as the names they are, and run nothing.
    TempDir d;
    namespace fs = std::filesystem;
    fs::create_directories(d.path() / "rel" / "v 2's");
    const fs::path link = d.path() / "it's $(touch pwned) current";
    fs::create_directory_symlink(d.path() / "rel" / "v 2's", link);
    // readlink -f resolves every link on the way, so the expected path must be canonical too, in
    // case the temporary directory itself lies behind a link.
    const fs::path canonical = fs::canonical(link);

    ServerRecord s;
    s.release = link.string();
    // Neither name holds a "=", since the parser cuts a line at the first one and would give back
    // a shortened name.
    s.services = {"no-such-unit-$(touch pwned)", "x'; touch pwned; '"};
    // The cd makes a relative "touch pwned" leave its file in the directory that is checked below.
    json::object facts = parse_status_output(run_sh("cd " + d.path().string() + "\n" + status_cmd(s), d), "").facts;
    EXPECT_EQ(std::string(facts["release"].as_string()), canonical.string());
    EXPECT_FALSE(fs::exists(d.path() / "pwned")) << "a name ran as a command";
    auto services = parse_status_output(run_sh(status_cmd(s), d), "").services;
    // The units need not exist, nor systemctl itself: an empty answer is parsed as the state
    // "unknown", so each name still gets its member.
    EXPECT_EQ(services.size(), 2u) << core::to_json(services);
    EXPECT_TRUE(services.contains("no-such-unit-$(touch pwned)")) << core::to_json(services);
    EXPECT_TRUE(services.contains("x'; touch pwned; '")) << core::to_json(services);

    // A leading "~/" is still the login's home.
    const fs::path home = d.path() / "home";
    fs::create_directories(home / "deploy-7");
    fs::create_directory_symlink(home / "deploy-7", home / "current");
    ServerRecord at_home;
    at_home.release = "~/current";
    // The shell does not expand a tilde inside single quotes, so a path quoted whole would be
    // looked up as a directory named "~". Setting HOME in the script makes the expected target
    // home/deploy-7, whoever runs the test.
    auto out = run_sh("HOME=" + servers::shell_quote(home.string()) + "\n" + status_cmd(at_home), d);
    EXPECT_EQ(std::string(parse_status_output(out, "").facts["release"].as_string()),
              fs::canonical(home / "deploy-7").string())
        << out;

    // A path that does not resolve gives an empty release.
    ServerRecord gone;
    // Two missing levels are needed: readlink -f accepts a path whose last part alone is missing
    // and would print it.
    gone.release = (d.path() / "missing" / "deeper").string();
    EXPECT_EQ(std::string(parse_status_output(run_sh(status_cmd(gone), d), "").facts["release"].as_string()), "");
}

// Each marker inside the other's value: both are filled in one pass over the
// template, so a value is never searched for a marker, and a unit name never
// lands inside the quoted path (where its own quotes would end the quoting).
TEST(StatusCmd, AMarkerInsideTheOtherValueStaysText) {
    TempDir d;
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::string release;
        std::vector<std::string> services;
    };
    // An absolute path, so the file is found whatever directory the script runs in.
    const std::string pwned = (d.path() / "pwned").string();
    // With the path filled in first and the services after it, the first case would put the
    // service line inside '/opt/app...'. The quote before x would then close the path's quote,
    // leaving ;touch to run as a command.
    const Case cases[] = {
        {"{services} inside the path", "/opt/app{services}", {"x;touch " + pwned + ";"}},
        {"{release} inside a unit name", "/opt/x;touch " + pwned + ";", {"u{release}"}},
        {"both markers in both values", "/a{services}{release}", {"{release}{services};touch " + pwned}},
        {"a marker that only appears once joined", "/opt/app{serv", {"ices};touch " + pwned + ";"}},
    };
    for (const auto& c : cases) {
        ServerRecord s;
        s.release = c.release;
        s.services = c.services;
        const std::string script = status_cmd(s);
        // The path and each unit name stand in the script as one quoted word.
        EXPECT_NE(script.find("readlink -f " + servers::shell_quote(c.release) + " 2>/dev/null"), std::string::npos)
            << c.what << "\n"
            << script;
        for (const auto& unit : c.services)
            EXPECT_NE(script.find("systemctl is-active " + servers::shell_quote(unit) + " 2>/dev/null"),
                      std::string::npos)
                << c.what << "\n"
                << script;
        auto got = parse_status_output(run_sh(script, d), "");
        EXPECT_FALSE(fs::exists(pwned)) << c.what << ": a value ran as a command\n" << script;
        // Cleared so that a file left by one case does not fail the cases after it; removing a
        // file that is not there is no error.
        fs::remove(pwned);
        EXPECT_EQ(got.services.size(), c.services.size()) << c.what << ": " << core::to_json(got.services);
        for (const auto& unit : c.services) EXPECT_TRUE(got.services.contains(unit)) << c.what << ": " << unit;
    }
}

// The expected objects are compared as text, so the order of their members counts as well as their
// values.
struct ParseCase {
    const char* what;
    std::string out;
    std::string err;
    const char* facts;     // as compact JSON
    const char* services;  // as compact JSON
    bool ok;
    std::optional<std::string> error;
};

TEST(ParseStatusOutput, Table) {
    const std::string long_err(300, 'e');
    // 150 one-byte and 100 three-byte characters, 450 bytes in all. The first 200 characters take
    // 150 + 50 * 3 = 300 bytes, while a cut at 200 bytes would split the 17th of the wide ones.
    const std::string long_cjk = std::string(150, 'x') + [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "错";
        return s;
    }();
    // Facts are kept even when the answer is not ok. A literal is broken after \xA8 because the c
    // of "cpus" would otherwise be read as another hex digit of the escape.
    const ParseCase cases[] = {
        {"a whole answer", "hostname=web-1\nload=0.1 0.2 0.3\ncpus=4\n", "",
         R"({"hostname":"web-1","load":"0.1 0.2 0.3","cpus":"4"})", "{}", true, std::nullopt},
        {"split at the first =", "hostname=h\na=b=c\n", "", R"({"hostname":"h","a":"b=c"})", "{}", true, std::nullopt},
        {"lines without = are skipped", "warning: low disk\n\nhostname=h\n", "", R"({"hostname":"h"})", "{}", true,
         std::nullopt},
        {"white space around key and value goes", "  hostname =  h \t\r\n kernel\t= 6.1 \n", "",
         R"({"hostname":"h","kernel":"6.1"})", "{}", true, std::nullopt},
        {"a later line replaces the value in place", "hostname=a\ncpus=1\nhostname=b\n", "",
         R"({"hostname":"b","cpus":"1"})", "{}", true, std::nullopt},
        {"service states; an empty state is unknown",
         "hostname=h\nsvc:nginx=active\nsvc:api=\nsvc:worker=  \nsvc:old=inactive\n", "", R"({"hostname":"h"})",
         R"({"nginx":"active","api":"unknown","worker":"unknown","old":"inactive"})", true, std::nullopt},
        {"a repeated service keeps the later state", "hostname=h\nsvc:a=failed\nsvc:a=active\n", "",
         R"({"hostname":"h"})", R"({"a":"active"})", true, std::nullopt},
        {"CR LF and CR line breaks", "hostname=h\r\ncpus=2\rkernel=k", "",
         R"({"hostname":"h","cpus":"2","kernel":"k"})", "{}", true, std::nullopt},
        {"the other line breaks of text",
         "hostname=h\xE2\x80\xA8"
         "cpus=3\vkernel=k\x1c"
         "load=1",
         "", R"({"hostname":"h","cpus":"3","kernel":"k","load":"1"})", "{}", true, std::nullopt},
        {"no hostname: the error output, trimmed", "cpus=2\n", "  sh: hostname: not found\n", R"({"cpus":"2"})", "{}",
         false, "sh: hostname: not found"},
        {"an empty hostname counts as none", "hostname=\n", "", R"({"hostname":""})", "{}", false, "状态命令无输出"},
        {"no output at all", "", "", "{}", "{}", false, "状态命令无输出"},
        {"error output of blanks only counts as none", "", " \n\t", "{}", "{}", false, "状态命令无输出"},
        {"the error output is cut to 200 characters", "", long_err, "{}", "{}", false, std::string(200, 'e')},
        {"cut in characters, not bytes", "", long_cjk, "{}", "{}", false, long_cjk.substr(0, 150 + 50 * 3)},
        {"bytes that are not UTF-8 are replaced", "hostname=h\xff\n", "", "{\"hostname\":\"h\xEF\xBF\xBD\"}", "{}",
         true, std::nullopt},
        {"a key of svc: alone names the empty unit", "hostname=h\nsvc:=up\n", "", R"({"hostname":"h"})", R"({"":"up"})",
         true, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_status_output(c.out, c.err);
        EXPECT_EQ(core::to_json(r.facts), c.facts) << c.what;
        EXPECT_EQ(core::to_json(r.services), c.services) << c.what;
        EXPECT_EQ(r.ok, c.ok) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
    }
}

TEST(ParseStatusOutput, AnyBytesAtAll) {
    // Random output never throws and always gives valid UTF-8 members.
    std::uint32_t x = 12345;
    for (int round = 0; round < 2000; ++round) {
        std::string out, err;
        // Lengths run from 0 to 199; the first round has 12345 % 200 = 145 bytes.
        int n = static_cast<int>(x % 200);
        for (int i = 0; i < n; ++i) {
            // A fixed seed and wrapping 32-bit arithmetic give the same inputs on every run, so
            // the round number in a failure is enough to find its input again.
            x = x * 1103515245 + 12345;
            // Separators, the letters of the known keys and pieces of multi-byte characters, drawn
            // one byte at a time so that broken sequences are common. The - 1 below leaves out the
            // terminating NUL.
            static const char alphabet[] = "=\n\r:svc hostname\x85\xc2\xe2\x80\xa8\xff\t";
            // The low bits of such a generator repeat after short periods, so the choice is made
            // from the upper half.
            out += alphabet[(x >> 16) % (sizeof alphabet - 1)];
            if (i % 3 == 0) err += static_cast<char>(x >> 24);
        }
        // Declared outside the macro, which runs its statement in a block of its own.
        StatusOutput r;
        ASSERT_NO_THROW(r = parse_status_output(out, err)) << round;
        // Each object begins and ends with an ASCII brace, so joining the texts cannot complete a
        // broken sequence and hide it.
        std::string text = core::to_json(r.facts) + core::to_json(r.services) + r.error.value_or("");
        EXPECT_TRUE(core::utf8_valid(text)) << round;
        EXPECT_EQ(r.ok, !r.error.has_value()) << round;
    }
}

}  // namespace
