/*
 * Runs the platform layer against the real Linux system: real files, forked processes, signals,
 * pipes and a shared library from the build tree. Work that would redirect, close or end the test
 * process itself happens in a forked child, which leaves through _exit so that the runner's code
 * does not go on in two processes. The parent then judges the child by its exit status, by the
 * files it wrote or by bytes sent over a pipe. File tests compare a whole directory listing, so a
 * leftover shows up whatever its name.
 */
#include "platform/console.h"
#include "platform/file_io.h"
#include "platform/mime_types.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/shared_library.h"
#include "platform/stop_request.h"
#include "platform/system_info.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sstream>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace {

using testing_support::TempDir;

TEST(Random, Uuid4HasTheVersionFourFormAndDiffers) {
    // The 4 opening the third group is the version. The fourth group opens with 8, 9, a or b, the
    // hex digits whose top two bits are 10, which mark the variant. Uppercase digits do not match.
    static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = platform::random_uuid4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so one repeated id would leave 199.
    EXPECT_EQ(seen.size(), 200u);
}

// Sorted because directory iteration has no fixed order, and callers compare with a literal list.
// It does not descend: a subdirectory counts as one name.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ReplaceFile, ReplacesWholeAndLeavesNothingElse) {
    testing_support::TempDir dir;
    const auto file = dir.write("a.json", "old");
    platform::replace_file(file, std::string(3 << 20, 'x'));
    EXPECT_EQ(testing_support::read_file(file), std::string(3 << 20, 'x'));
    platform::replace_file(dir.path() / "b.bin", "");  // a new, empty file
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.json", "b.bin"}));
}

TEST(ReplaceFile, AFailureLeavesTheOldFileAndNoTemporaryOne) {
    testing_support::TempDir dir;
    dir.write("taken/inside", "keep");  // `taken` is a directory that is not empty: rename fails
    EXPECT_THROW(platform::replace_file(dir.path() / "taken", "new"), std::system_error);
    EXPECT_EQ(testing_support::read_file(dir.path() / "taken" / "inside"), "keep");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
    // Here the parent folder is absent. The call must throw without creating `missing`, which the
    // listing below would show.
    EXPECT_THROW(platform::replace_file(dir.path() / "missing" / "f", "new"), std::system_error);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
}

TEST(ReplaceFile, OrphanedTemporariesOfEndedWritersGo) {
    // A process that has ended: its pid names no process any more.
    const pid_t child = ::fork();
    if (child == 0) _exit(0);
    ::waitpid(child, nullptr, 0);
    // The child has been reaped by now; as a zombie it would still hold its pid. The parent
    // process serves as a live writer that is not this one.
    const std::string dead = std::to_string(child), alive = std::to_string(::getppid()),
                      self = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool removed;
        const char* why;
    };
    // The pid follows `.tmp-`, whether that stands inside the name or at its start. `12x` begins
    // with digits but is no number, so that file must stay.
    const Case cases[] = {
        {"tavrel_state.json.tmp-" + dead + "-1a2b3c4d", true, "a state rewrite of an ended writer"},
        {".tmp-" + dead + "-1a2b3c4d-20261218_120000_out_abcdef.png", true, "a tagging of an ended writer"},
        {"known_hosts.tmp-" + alive + "-1a2b3c4d", false, "a writer that still runs"},
        {"known_hosts.tmp-" + self + "-1a2b3c4d", false, "this process's own"},
        {".tmp-abcdef-photo.png", false, "no process named"},
        {"notes.tmp-12x-1", false, "not a process number"},
        {"history.jsonl", false, "an ordinary file"},
    };
    TempDir dir;
    for (const auto& c : cases) dir.write(c.name, "x");
    dir.write("sub.tmp-" + dead + "-1/inner", "x");  // a directory is never removed
    // Two is the number of rows marked true; the directory made above carries the dead pid as well
    // but must not be counted.
    EXPECT_EQ(platform::remove_orphaned_temporaries(dir.path()), 2u);
    for (const auto& c : cases) EXPECT_EQ(!std::filesystem::exists(dir.path() / c.name), c.removed) << c.why;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / ("sub.tmp-" + dead + "-1") / "inner"));
    EXPECT_EQ(platform::remove_orphaned_temporaries(dir.path() / "missing"), 0u) << "a missing folder is no failure";
}

TEST(SystemInfo, NamesThisMachine) {
    char host[256] = {};
    // One byte less than the zeroed buffer, so the name stays terminated even if it is cut short.
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(platform::host_name(), host);
    EXPECT_EQ(platform::os_name(), "Linux");
    EXPECT_FALSE(platform::machine_arch().empty());
    EXPECT_EQ(platform::executable_path().filename(), "platform_test");
    EXPECT_TRUE(platform::executable_path().is_absolute());
}

TEST(MimeTypes, ByExtensionCaseInsensitive) {
    struct Case {
        const char* file;
        const char* type;
    };
    const Case cases[] = {
        {"a.png", "image/png"},
        {"a.PNG", "image/png"},
        {"a.jpg", "image/jpeg"},
        {"a.webp", "image/webp"},
        {"a.gif", "image/gif"},
        {"a.json", "application/json"},
        {"noext", "application/octet-stream"},
        {"a.unknownext", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::content_type_for(c.file), c.type) << c.file;
}

// A stand-in for a program on PATH, recording the arguments it was given.
std::filesystem::path fake_program(const TempDir& d, const std::string& name) {
    auto script = d.write("bin/" + name, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"${0%/*}/../" + name + ".args\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return d.path() / (name + ".args");
}

bool wait_for_file(const std::filesystem::path& f) {
    return testing_support::eventually([&] { return std::filesystem::exists(f); }, std::chrono::seconds(5));
}

TEST(Process, OpenUrlAndFolderStartTheDesktopOpener) {
    TempDir d;
    auto args = fake_program(d, "xdg-open");
    std::string old_path = getenv("PATH");
    // PATH is replaced, not extended, so an opener installed on the machine cannot be found
    // instead.
    setenv("PATH", (d.path() / "bin").c_str(), 1);
    // Handed over as one argument: no shell ever sees it.
    const std::string url = "http://127.0.0.1:8765/login?a=1&b=$(touch pwned)";
    EXPECT_TRUE(platform::open_url(url));
    // Put back before the first ASSERT, which would leave the function early.
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(wait_for_file(args));
    // The shell creates the file on redirection, before printf fills it, so existence alone does
    // not mean the content is there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(testing_support::read_file(args), url + "\n");
    EXPECT_FALSE(std::filesystem::exists(d.path() / "pwned"));
}

TEST(Process, MissingProgramReportsFailure) {
    EXPECT_FALSE(platform::spawn_detached({"/nonexistent/program"}));
    EXPECT_FALSE(platform::spawn_detached({}));
}

TEST(Console, RedirectSendsBothStreamsToTheFile) {
    TempDir d;
    auto log = d.path() / "desktop.log";
    d.write("desktop.log", "earlier line\n");
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = platform::redirect_stdio(log);
        std::printf("out line\n");
        std::fprintf(stderr, "err line\n");
        // _exit does not flush stdio. Both lines reach the log, in this order, only if the
        // redirected stdout does not hold them back in a buffer.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testing_support::read_file(log), "earlier line\nout line\nerr line\n");  // appended
}

TEST(Console, TheLogFileStaysBoundedAndLosesNoLine) {
    TempDir d;
    auto log = d.path() / "desktop.log";
    constexpr std::uint64_t limit = 16 * 1024;
    // A line is 11 characters of prefix, 60 of x and a newline: 72 bytes, so 3000 lines make
    // 216,000 bytes, about 13 times the limit.
    constexpr int lines = 3000;
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = platform::redirect_stdio(log, limit, std::chrono::milliseconds(10));
        for (int i = 0; i < lines; ++i) {
            // A request line to standard error, a console message to standard output.
            std::fprintf(i % 2 ? stderr : stdout, "line %05d %s\n", i, std::string(60, 'x').c_str());
            // 600 pauses spread the writing over at least 0.6 s, so that rotation happens while
            // lines are still arriving.
            if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string older = testing_support::read_file(d.path() / "desktop.log.1");
    const std::string current = testing_support::read_file(log);
    // About 220 KB were written: the files are rotated, never far past the
    // limit (the slack is what a loaded machine may write between two looks).
    EXPECT_FALSE(older.empty());
    EXPECT_LT(older.size(), limit + 48 * 1024);
    EXPECT_LT(current.size(), limit + 48 * 1024);
    // The newest lines are whole, in order, and end with the last one written.
    std::istringstream in(older + current);
    // -1 means no line read yet. The first surviving line may have any number, since older ones
    // were rotated away; from there on no gap is allowed.
    int expected = -1;
    std::string line;
    while (std::getline(in, line)) {
        ASSERT_EQ(line.size(), 71u) << line;
        int n = std::stoi(line.substr(5, 5));
        if (expected >= 0) {
            EXPECT_EQ(n, expected) << "a line went missing";
        }
        expected = n + 1;
    }
    EXPECT_EQ(expected, lines);
}

TEST(Console, HasStdioFalseWhenAStreamIsClosed) {
    EXPECT_TRUE(platform::has_stdio());
    pid_t pid = fork();
    if (pid == 0) {
        close(2);
        // Inverted on purpose: exit code 0 means the closed stream was noticed.
        _exit(platform::has_stdio() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A child whose stop hangs in its callback: the first request reaches the
// callback with its kind, the second ends the child by its default action.
TEST(StopRequest, TheFirstIsHandedOnAndASecondEndsAStopThatHangs) {
    struct Case {
        int first, second;
        char kind;  // what the callback was given: 'i' interrupt, 't' terminate
    };
    // The last row mixes the signals: the callback must see the first one's kind, while the
    // process must die of the second.
    const Case cases[] = {{SIGINT, SIGINT, 'i'}, {SIGTERM, SIGTERM, 't'}, {SIGTERM, SIGINT, 't'}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            const bool ok = platform::watch_stop_requests([fd = fds[1]](platform::StopRequest why) {
                const char k = why == platform::StopRequest::interrupt ? 'i' : 't';
                [[maybe_unused]] auto n = write(fd, &k, 1);
                for (;;) pause();  // a stop that never ends
            });
            // Sent after the watch is set up. A signal arriving earlier would end the child by its
            // default action.
            const char ready = ok ? 'w' : 'x';
            [[maybe_unused]] auto n = write(fds[1], &ready, 1);
            for (;;) pause();
        }
        // With the parent's write end closed, a child that dies early makes read return 0 instead
        // of blocking for good.
        close(fds[1]);
        char got = 0;
        ASSERT_EQ(read(fds[0], &got, 1), 1);
        ASSERT_EQ(got, 'w');
        kill(pid, c.first);
        ASSERT_EQ(read(fds[0], &got, 1), 1);
        EXPECT_EQ(got, c.kind);
        // Sent once the callback has reported. Two equal signals sent back to back could merge
        // into one while pending.
        kill(pid, c.second);
        int status = 0;
        pid_t r = 0;
        // Polls for about 5 s, as waitpid returns 0 while the child still runs.
        for (int i = 0; i < 500 && (r = waitpid(pid, &status, WNOHANG)) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (r == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the second request did not end the process";
        } else {
            // Death by the signal itself is required; a handler that merely called exit would not
            // pass.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.second) << status;
        }
        close(fds[0]);
    }
}

TEST(SharedLibrary, OpensAndFindsSymbolsOrSaysWhy) {
    std::string error;
    EXPECT_EQ(platform::SharedLibrary::open("/nonexistent/lib.so", &error), nullptr);
    EXPECT_FALSE(error.empty());
    // The codec library must already be built. `error` still holds the first failure's text here,
    // so success is judged by the pointer.
    auto lib = platform::SharedLibrary::open(std::filesystem::path(OVRIN_BUILD_DIR) / "libovrin-codec.so", &error);
    ASSERT_NE(lib, nullptr) << error;
    EXPECT_NE(lib->symbol("ovrin_codec_create"), nullptr);
    EXPECT_EQ(lib->symbol("no_such_symbol"), nullptr);
}

}  // namespace
