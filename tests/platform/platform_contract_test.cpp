// What every form of the platform layer promises, as one table of
// expectations: this file is built into the Linux tests and into the Windows
// ones (run under Wine). Where the platforms differ by design, a row holds the
// value each one expects.
#include "platform/console.h"
#include "platform/file_handle.h"
#include "platform/file_io.h"
#include "platform/mime_types.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/shared_library.h"
#include "platform/stop_request.h"
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Being a constant and not a macro, it can stand in ordinary expressions such as `links ||
// windows`, and both arms of a choice made with it must compile on either system.
constexpr bool windows = true;
#else
constexpr bool windows = false;
#endif

// The value this platform expects.
template <class T>
T per_platform(T posix, T win) {
    // Both arguments are evaluated before the choice is made, so each must be a harmless value on
    // either system. Callers that need a string or a path name T themselves; left to deduction,
    // two literals give `const char*`.
    return windows ? win : posix;
}

unsigned long this_process_id() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

// A path built straight from a std::string is read in the active code page on Windows, which would
// garble a name like "名前 with space.json". Going through std::u8string marks the bytes as UTF-8 on
// both systems.
fs::path from_utf8(const std::string& s) {
    return fs::path(std::u8string(s.begin(), s.end()));
}

// The way back from from_utf8. u8string() yields char8_t characters, which do not convert to
// std::string, so they are copied one by one.
std::string utf8_of(const fs::path& p) {
    const auto s = p.u8string();
    return std::string(s.begin(), s.end());
}

// A folder of its own under the system's temporary folder, removed at the end.
class Scratch {
public:
    Scratch() {
        // The random part keeps runs going on at the same time out of each other's folders, so
        // names() shows nothing but what this test put there.
        path_ = fs::temp_directory_path() / ("platform-contract-" + platform::random_uuid4());
        fs::create_directories(path_);
    }
    ~Scratch() {
        // The overload with an error code does not throw on a failed removal; an exception leaving
        // a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    // `name` is UTF-8 and may hold folders, as "taken/inside" does; those are made first, because
    // ofstream creates none.
    fs::path write(const std::string& name, const std::string& bytes) const {
        const fs::path file = path_ / from_utf8(name);
        fs::create_directories(file.parent_path());
        // Binary mode keeps Windows from turning "\n" into "\r\n". The stream is a temporary,
        // closed at the end of this statement, so the bytes are in the file before its path is
        // returned.
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }
    // Lists direct children only, folders included. Directory order is unspecified, so the names
    // are sorted to be compared with a fixed list.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path_)) out.push_back(utf8_of(e.path().filename()));
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    fs::path path_;
};

// A file that cannot be opened gives an empty string, just as an empty file does, so a test that
// expects "" needs names() as well to show that the file exists.
std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Contract, RandomIdsAreVersionFourAndDiffer) {
    // The fixed 4 is the UUID version. The digit after the third dash carries the variant, whose
    // top two bits are 10, leaving 8 (1000) to b (1011).
    static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        auto id = platform::random_uuid4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 500u);
    // Every byte of a large request is filled, not just a first chunk.
    std::vector<unsigned char> bytes(1 << 20, 0);
    platform::secure_random(bytes.data(), bytes.size());
    // Random bytes hold about 4096 / 256 = 16 zeros in this tail, far below the bound of 100,
    // while a tail left unfilled would count all 4096.
    const auto zeros = std::count(bytes.end() - 4096, bytes.end(), 0);
    EXPECT_LT(zeros, 100);
}

TEST(Contract, ReplaceFileWritesWholeFilesAndLeavesNothingBeside) {
    Scratch dir;
    struct Case {
        std::string name;
        std::string before;  // empty: no file there yet
        std::string bytes;
    };
    // The sizes go both ways: 3 bytes grow to 3 MiB, and 100000 shrink to 5, where a file
    // overwritten in place would keep its old tail. The last row gives its length because the
    // literal starts with a NUL and would otherwise end there.
    const Case cases[] = {
        {"a.json", "old", std::string(3 << 20, 'x')},         {"b.bin", "", ""},
        {"c.txt", std::string(100000, 'o'), "short"},         {"名前 with space.json", "", "{\"k\":\"v\"}"},
        {"binary.dat", "", std::string("\0\r\n\x1a\xff", 5)},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        if (!c.before.empty()) dir.write(c.name, c.before);
        platform::replace_file(dir.path() / from_utf8(c.name), c.bytes);
        EXPECT_EQ(read_all(dir.path() / from_utf8(c.name)), c.bytes) << c.name;
        expected.push_back(c.name);
    }
    std::sort(expected.begin(), expected.end());
    // The folder is compared as a whole after all the cases, so a temporary left by any one of
    // them shows up as an extra name.
    EXPECT_EQ(dir.names(), expected);
}

TEST(Contract, AFailedReplaceLeavesTheOldFileAndNoTemporary) {
    Scratch dir;
    dir.write("taken/inside", "keep");  // a folder that is not empty cannot be replaced
    const fs::path cases[] = {dir.path() / "taken", dir.path() / "missing" / "f"};
    for (const auto& target : cases) {
        EXPECT_THROW(platform::replace_file(target, "new"), std::system_error) << target;
        EXPECT_EQ(read_all(dir.path() / "taken" / "inside"), "keep");
        // Checked after each target: "taken" alone means that no temporary stayed beside it and
        // that the absent parent folder "missing" was not created.
        EXPECT_EQ(dir.names(), std::vector<std::string>{"taken"});
    }
}

TEST(Contract, AnAppendedFileGrowsAtItsEndAndIsReadAtOffsets) {
    Scratch dir;
    const auto file = dir.path() / from_utf8("历史 h.jsonl");
    auto a = platform::FileHandle::open_append(file);  // creates it
    auto b = platform::FileHandle::open_append(file);  // a second writer of the same file
    std::error_code ec;
    EXPECT_EQ(a.append("one\n", ec), 4u);
    EXPECT_FALSE(ec);
    EXPECT_EQ(b.append("two\n", ec), 4u);  // after a's line, not over it
    EXPECT_EQ(a.append("three\n", ec), 6u);
    EXPECT_FALSE(ec);
    EXPECT_EQ(read_all(file), "one\ntwo\nthree\n");
    EXPECT_EQ(a.size(), 14);
    EXPECT_TRUE(a.is_regular_file());

    const auto r = platform::FileHandle::open_read(file);
    struct Case {
        std::int64_t offset;
        std::size_t length;
        std::optional<std::string> bytes;  // nothing: not that many bytes there
    };
    const Case cases[] = {
        {0, 3, "one"},          // the start
        {4, 4, "two\n"},        // inside
        {13, 1, "\n"},          // the last byte
        {13, 2, std::nullopt},  // runs past the end
        {14, 1, std::nullopt},  // at the end
        {-1, 1, std::nullopt},  // before the start
        {0, 14, "one\ntwo\nthree\n"},
    };
    for (const auto& c : cases) {
        std::string got(c.length, '\0');
        const bool whole = r.read_at(c.offset, got);
        EXPECT_EQ(whole, c.bytes.has_value()) << c.offset << "+" << c.length;
        if (whole && c.bytes) {
            EXPECT_EQ(got, *c.bytes) << c.offset;
        }
    }

    // Cut back by one writer, grown again at the new end by the other.
    b.truncate(8);
    EXPECT_EQ(r.size(), 8);
    EXPECT_EQ(a.append("four\n", ec), 5u);
    EXPECT_EQ(read_all(file), "one\ntwo\nfour\n");

    EXPECT_THROW(platform::FileHandle::open_read(dir.path() / "missing"), std::system_error);
    EXPECT_THROW(platform::FileHandle::open_append(dir.path() / "no-folder" / "f"), std::system_error);
    // Handles move; the one moved from owns nothing.
    platform::FileHandle moved = std::move(a);
    EXPECT_EQ(moved.append("five\n", ec), 5u);
    EXPECT_EQ(moved.size(), 18);
}

TEST(Contract, OneHandleAtATimeHoldsTheFileLock) {
    Scratch dir;
    const auto file = dir.write("h.jsonl", "kept\n");
    std::optional<platform::FileHandle> first = platform::FileHandle::open_append(file);
    ASSERT_TRUE(first->lock_exclusive());
    std::mutex m;
    std::condition_variable changed;
    bool second_holds = false;  // guarded by m
    std::thread second([&] {
        auto h = platform::FileHandle::open_append(file);
        const bool held = h.lock_exclusive();
        std::error_code ec;
        h.append("second\n", ec);
        std::lock_guard lock(m);
        second_holds = held;
        changed.notify_all();
    });
    {
        std::unique_lock lock(m);
        EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return second_holds; }))
            << "the second handle took a lock the first still holds";
    }
    // The locked file stays readable to handles that do not lock it.
    std::string head(4, '\0');
    EXPECT_TRUE(platform::FileHandle::open_read(file).read_at(0, head));
    EXPECT_EQ(head, "kept");
    first.reset();  // the lock ends with its handle
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return second_holds; }));
    }
    second.join();
    EXPECT_EQ(read_all(file), "kept\nsecond\n");
}

TEST(Contract, TextLinesEndAsThisPlatformEndsThem) {
    EXPECT_EQ(platform::text_line_end(), per_platform<std::string_view>("\n", "\r\n"));
}

// Makes `link` a symbolic link to `target`; false where this system cannot:
// Windows without the right to (or Wine, whose CreateSymbolicLinkW does
// nothing and says it did).
bool make_symlink(const fs::path& target, const fs::path& link, bool folder) {
#ifdef _WIN32
    const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return false;
    const DWORD attrs = GetFileAttributesW(link.c_str());  // of the link itself
    // INVALID_FILE_ATTRIBUTES has every bit set, so testing the reparse bit alone would take a
    // link that is not there for a good one.
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
#else
    std::error_code ec;
    if (folder) fs::create_directory_symlink(target, link, ec);
    else fs::create_symlink(target, link, ec);
    return !ec;
#endif
}

TEST(Contract, ReadingFilesAndTheirStamps) {
    Scratch dir;
    const auto file = dir.write("f.txt", "hello\r\nworld");
    dir.write("sub/x", "");
    struct Case {
        fs::path path;
        std::optional<std::string> content;
    };
    const Case cases[] = {
        {file, "hello\r\nworld"},
        {dir.write("empty", ""), ""},
        {dir.path() / "missing", std::nullopt},
        {dir.path() / "missing" / "deeper", std::nullopt},
        {dir.path() / "sub", std::nullopt},  // a folder is not a regular file
    };
    for (const auto& c : cases) {
        auto got = platform::read_regular_file(c.path);
        auto stamp = platform::regular_file_stamp(c.path);
        // An assertion, because the lines below look inside `got` wherever the row expects
        // content.
        ASSERT_EQ(got.has_value(), c.content.has_value()) << c.path;
        EXPECT_EQ(stamp.has_value(), c.content.has_value()) << c.path;
        if (!got) continue;
        EXPECT_EQ(got->data, *c.content);
        EXPECT_EQ(got->stamp, *stamp);
        // The size counts raw bytes: "hello\r\nworld" is 12, with both line-end characters kept.
        EXPECT_EQ(stamp->size, c.content->size());
    }
    // Symbolic links are followed: to the file's content and stamp, to
    // nothing for a folder or a link that leads nowhere.
    const bool links = make_symlink(file, dir.path() / "to-file", false);
    // Linux must be able to make links; on Windows the block below is passed over when the first
    // link cannot be made. Once that one works, the other two are required as well.
    ASSERT_TRUE(links || windows);
    if (links) {
        ASSERT_TRUE(make_symlink(dir.path() / "sub", dir.path() / "to-folder", true));
        ASSERT_TRUE(make_symlink(dir.path() / "missing", dir.path() / "to-nothing", false));
        EXPECT_EQ(platform::read_regular_file(dir.path() / "to-file")->data, "hello\r\nworld");
        EXPECT_EQ(platform::regular_file_stamp(dir.path() / "to-file"), platform::regular_file_stamp(file));
        for (const char* link : {"to-folder", "to-nothing"}) {
            EXPECT_FALSE(platform::read_regular_file(dir.path() / link)) << link;
            EXPECT_FALSE(platform::regular_file_stamp(dir.path() / link)) << link;
        }
    }
    // A stamp changes when the file is replaced with other content.
    const auto before = *platform::regular_file_stamp(file);
    platform::replace_file(file, "another length");
    // The content goes from 12 bytes to 14, so the sizes differ even if both writes fall within
    // one tick of the file clock.
    EXPECT_NE(*platform::regular_file_stamp(file), before);
}

TEST(Contract, TemporaryNamesAndTheirCleanUp) {
    Scratch dir;
    const std::string self = std::to_string(this_process_id());
    const auto t = platform::temporary_beside(dir.path() / "state.json");
    EXPECT_EQ(t.parent_path(), dir.path());
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // process number in the name is what the clean-up goes by.
    EXPECT_EQ(t.filename().string().rfind("state.json.tmp-" + self + "-", 0), 0u) << t;
    // With `true` the marker goes in front of the name instead of after it, which leaves the
    // extension .png at the end.
    const auto k = platform::temporary_beside(dir.path() / "out.png", true);
    EXPECT_EQ(k.filename().string().rfind(".tmp-" + self + "-", 0), 0u) << k;
    EXPECT_EQ(k.extension(), ".png");

    // A process number no process has on either system (Linux's are below
    // 2^22, Windows' are multiples of four well below this).
    const std::string dead = "2147483644";
    struct Case {
        std::string name;
        bool removed;
        const char* why;
    };
    const Case cases[] = {
        {"tavrel_state.json.tmp-" + dead + "-1a2b3c4d", true, "a state rewrite of an ended writer"},
        {".tmp-" + dead + "-1a2b3c4d-20261218_120000_out_abcdef.png", true, "a tagging of an ended writer"},
        {"known_hosts.tmp-" + self + "-1a2b3c4d", false, "this process's own"},
        {".tmp-abcdef-photo.png", false, "no process named"},
        {"notes.tmp-12x-1", false, "not a process number"},
        {"notes.tmp--4-1", false, "a negative number"},
        {"notes.tmp-99999999999999999999-1", false, "a number out of range"},
        {"history.jsonl", false, "an ordinary file"},
    };
    for (const auto& c : cases) dir.write(c.name, "x");
    dir.write("sub.tmp-" + dead + "-1/inner", "x");  // a folder is never removed
    // One sweep over everything written above. The two are the rows marked `true`; the folder
    // carries the same dead number but is neither removed nor counted.
    EXPECT_EQ(platform::remove_orphaned_temporaries(dir.path()), 2u);
    for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir.path() / c.name), c.removed) << c.why;
    EXPECT_TRUE(fs::exists(dir.path() / ("sub.tmp-" + dead + "-1") / "inner"));
    EXPECT_EQ(platform::remove_orphaned_temporaries(dir.path() / "missing"), 0u);
}

TEST(Contract, SystemInfoNamesThisSystemAndProgram) {
    struct Case {
        const char* what;
        std::string got;
        std::string expected;
    };
    // The program names are those of the test executables themselves, so renaming either one means
    // changing its row here.
    const Case cases[] = {
        {"os", platform::os_name(), per_platform<std::string>("Linux", "Windows")},
        {"arch", platform::machine_arch(), per_platform<std::string>("x86_64", "AMD64")},
        {"program", platform::executable_path().filename().string(),
         per_platform<std::string>("platform_test", "platform_win_test.exe")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    EXPECT_TRUE(platform::executable_path().is_absolute());
    EXPECT_TRUE(fs::is_regular_file(platform::executable_path()));
    EXPECT_FALSE(platform::host_name().empty());
}

TEST(Contract, ContentTypesByExtension) {
    struct Case {
        const char* file;
        const char* posix;
        const char* win;
    };
    const Case cases[] = {
        {"a.png", "image/png", "image/png"},
        {"a.PNG", "image/png", "image/png"},
        {"dir.d/a.Jpg", "image/jpeg", "image/jpeg"},
        {"a.webp", "image/webp", "image/webp"},
        {"a.json", "application/json", "application/json"},
        {"a.js", "text/javascript", "text/javascript"},  // the built-in entry wins over the system's
        {"noext", "application/octet-stream", "application/octet-stream"},
        {"a.", "application/octet-stream", "application/octet-stream"},
        {".hidden", "application/octet-stream", "application/octet-stream"},
        {"a.unknownext", "application/octet-stream", "application/octet-stream"},
    };
    // A name without a usable extension, be it "noext", "a." or ".hidden", falls back to
    // application/octet-stream, as an unknown extension does.
    for (const auto& c : cases) EXPECT_EQ(platform::content_type_for(c.file), per_platform(c.posix, c.win)) << c.file;
}

TEST(Contract, SharedLibrariesLoadOrSayWhy) {
    struct Case {
        fs::path library;
        const char* symbol;
        bool loads;
    };
    const Case cases[] = {
        {per_platform<fs::path>("libm.so.6", "kernel32.dll"), per_platform("cos", "GetCurrentProcessId"), true},
        {per_platform<fs::path>("/nonexistent/lib.so", "C:\\nonexistent\\lib.dll"), "x", false},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that it starts empty for each library; a text found after a
        // failed open therefore comes from that open.
        std::string error;
        auto lib = platform::SharedLibrary::open(c.library, &error);
        ASSERT_EQ(lib != nullptr, c.loads) << c.library << ": " << error;
        if (!lib) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_NE(lib->symbol(c.symbol), nullptr);
        EXPECT_EQ(lib->symbol("no_such_symbol"), nullptr);
    }
}

TEST(Contract, WhatCannotStartIsAFailure) {
    Scratch dir;
    // Folders that bear a script's name: the path exists but cannot be run. Both endings are made
    // because start_script_for turns folder.ps1 into folder.sh on Linux and leaves it alone on
    // Windows.
    fs::create_directories(dir.path() / "folder.ps1");
    fs::create_directories(dir.path() / "folder.sh");
    EXPECT_FALSE(platform::spawn_detached({}));
    EXPECT_FALSE(platform::spawn_detached({(dir.path() / "no-such-program").string()}));
    EXPECT_EQ(platform::start_script_for("scripts/start-qwen.ps1"),
              per_platform<fs::path>("scripts/start-qwen.sh", "scripts/start-qwen.ps1"));
    const fs::path scripts[] = {dir.path() / "missing.ps1", dir.path() / "folder.ps1"};
    for (const auto& s : scripts) {
        const auto script = platform::start_script_for(s);
        try {
            platform::launch_start_script(script, dir.path());
            ADD_FAILURE() << "started " << script;
        } catch (const std::system_error& e) {
            // The message names the script, with the system's reason.
            EXPECT_NE(std::string(e.what()).find(script.filename().string()), std::string::npos) << e.what();
            EXPECT_NE(e.code().value(), 0);
        }
    }
}

// Sends Ctrl+C the way the console does; false when this process has no
// console to send it through. On Windows every process of the console gets
// it, so the test runs in a terminal of its own (scripts/test-windows).
bool press_ctrl_c() {
#ifdef _WIN32
    return GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != FALSE;
#else
    return ::kill(::getpid(), SIGINT) == 0;
#endif
}

TEST(Contract, CtrlCReachesTheWatcherOnceOnAThreadOfItsOwn) {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<platform::StopRequest> seen;
    std::thread::id on;
    ASSERT_TRUE(platform::watch_stop_requests([&](platform::StopRequest why) {
        std::lock_guard<std::mutex> hold(lock);  // not a signal handler: locking is allowed
        seen.push_back(why);
        on = std::this_thread::get_id();
        arrived.notify_all();
    }));
    // The first watcher stays in place, so another test in the same program could not register one
    // of its own.
    EXPECT_FALSE(platform::watch_stop_requests([](platform::StopRequest) {})) << "a second watcher was taken";
    // Pressed only once the watcher is registered, since SIGINT by default ends the process. The
    // lock is not held here, as the watcher needs it to record the request.
    if (!press_ctrl_c()) GTEST_SKIP() << "no console to press Ctrl+C in";
    std::unique_lock<std::mutex> hold(lock);
    // If the watcher ran before this point, the predicate is already true and there is no wait, so
    // an early notification is not lost.
    ASSERT_TRUE(arrived.wait_for(hold, std::chrono::seconds(10), [&] { return !seen.empty(); }))
        << "Ctrl+C never reached the watcher";
    // Comparing the whole vector checks the kind of request and that a single one had been
    // recorded by then.
    EXPECT_EQ(seen, std::vector<platform::StopRequest>{platform::StopRequest::interrupt});
    EXPECT_NE(on, std::this_thread::get_id());
    // A second Ctrl+C would now end the process: not pressed here.
}

TEST(Contract, TheConsoleHasItsStreams) {
    EXPECT_TRUE(platform::use_utf8_console());
    EXPECT_TRUE(platform::has_stdio());
}

}  // namespace
