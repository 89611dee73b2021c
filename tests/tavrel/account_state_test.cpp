/*
 * Checks the small JSON file that keeps the device id and the remembered e-mail, mostly by writing
 * through an AccountState and reading the file or a second object over it. Damaged content must
 * read as empty and be replaced by the next write, while a failed write must reach the caller.
 * Keys the class does not use have to survive. The last test runs several writers against one file
 * and expects each read to find a whole JSON object.
 */
#include "tavrel/account_state.h"

#include "core/json.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <regex>
#include <thread>

namespace {

namespace json = boost::json;
using testing_support::read_file;
using testing_support::TempDir;

// The shape of a random (version 4) UUID in lower case: the third group starts with 4, the fourth
// with 8, 9, a or b. regex_match compares the whole string, so extra characters fail.
const std::regex UUID4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(AccountState, DeviceIdIsMadeOnceAndKept) {
    TempDir d;
    tavrel::AccountState state(d.path() / "data/tavrel_state.json");
    std::string id = state.stable_device_id();  // also creates the folder
    EXPECT_TRUE(std::regex_match(id, UUID4)) << id;
    EXPECT_EQ(state.stable_device_id(), id);
    // A new object over the same file has nothing in memory, so an equal id must have come from
    // the file.
    EXPECT_EQ(tavrel::AccountState(d.path() / "data/tavrel_state.json").stable_device_id(), id);
}

// The limit is 36 characters, the length of a written UUID. Longer text is kept even when it is no
// UUID; shorter text or a number is replaced.
TEST(AccountState, ShortDeviceIdsAreReplacedLongOnesKept) {
    struct Case {
        const char* stored;
        bool kept;
    };
    const Case cases[] = {
        {R"({"device_id":"0123456789"})", false},                               // 10 characters
        {R"({"device_id":"0123456789012345678901234567890123456789"})", true},  // 40, whatever it holds
        {R"({"device_id":"012345678901234567890123456789012345"})", true},      // exactly 36
        {R"({"device_id":42})", false},                                         // not text
        {R"({"device_id":"设备设备设备设备设备设备设备设备设备设备设备设备设备设备设备设备设备设备"})",
         true},  // counted in characters
    };
    for (const auto& c : cases) {
        TempDir d;
        auto file = d.write("s.json", c.stored);
        tavrel::AccountState state(file);
        std::string id = state.stable_device_id();
        auto stored = json::parse(c.stored).at("device_id");
        if (c.kept) {
            EXPECT_EQ(id, std::string(stored.as_string())) << c.stored;
        } else {
            EXPECT_TRUE(std::regex_match(id, UUID4)) << c.stored;
            // The replacement must also be stored, or the next start would produce yet another id.
            EXPECT_EQ(json::parse(read_file(file)).at("device_id"), id.c_str()) << "written back";
        }
    }
}

TEST(AccountState, RememberedEmail) {
    TempDir d;
    tavrel::AccountState state(d.path() / "s.json");
    EXPECT_EQ(state.last_email(), std::make_pair(std::string(), false));  // no file yet
    state.remember_email("zoë@example.com", true);
    EXPECT_EQ(state.last_email(), std::make_pair(std::string("zoë@example.com"), true));
    // Turning `remember` off also hides the address: last_email() gives an empty string, not the
    // old one.
    state.remember_email("zoë@example.com", false);
    EXPECT_EQ(state.last_email(), std::make_pair(std::string(), false));
}

TEST(AccountState, WrittenWholeIndentedUtf8AsIsUnknownKeysKept) {
    TempDir d;
    auto file = d.write("s.json", R"({"theme":"dark","nested":{"a":[1,2]},"device_id":"x"})");
    tavrel::AccountState state(file);
    state.remember_email("李@example.com", true);
    std::string text = read_file(file);
    // Existing keys keep their place and new ones go to the end. The short device_id stays "x",
    // because remember_email() does not check or replace it.
    EXPECT_EQ(text,
              "{\n  \"theme\": \"dark\",\n  \"nested\": {\n    \"a\": [\n      1,\n      2\n    ]\n  },\n"
              "  \"device_id\": \"x\",\n  \"last_email\": \"李@example.com\",\n  \"remember\": true\n}");
}

TEST(AccountState, BrokenFilesReadAsEmpty) {
    // In turn: empty, cut off, an array, a bare string, and bytes that are not UTF-8.
    for (const char* text : {"", "{not json", "[1,2]", "\"text\"", "\xff\xfe{}"}) {
        TempDir d;
        auto file = d.write("s.json", text);
        tavrel::AccountState state(file);
        EXPECT_EQ(state.read(), json::object()) << text;
        EXPECT_EQ(state.last_email(), std::make_pair(std::string(), false));
        EXPECT_TRUE(std::regex_match(state.stable_device_id(), UUID4));  // and a fresh one is written
        EXPECT_TRUE(json::parse(read_file(file)).is_object());
    }
}

TEST(AccountState, NoPathKeepsNothing) {
    // Braces are needed: with parentheses this line would declare a function.
    tavrel::AccountState state{std::filesystem::path()};
    std::string a = state.stable_device_id(), b = state.stable_device_id();
    EXPECT_NE(a, b);  // every call a fresh identifier
    state.remember_email("a@b.c", true);
    EXPECT_EQ(state.last_email(), std::make_pair(std::string(), false));
}

TEST(AccountState, AWriteThatFailsReachesTheCaller) {
    TempDir d;
    d.write("blocker", "a file where the folder should be");
    // The parent of s.json is a file, so its folder cannot be created. Both calls have to write
    // and must throw; stable_device_id() may not hand out an id that it could not store.
    tavrel::AccountState state(d.path() / "blocker" / "s.json");
    EXPECT_THROW(state.remember_email("a@b.c", true), std::runtime_error);
    EXPECT_THROW(state.stable_device_id(), std::runtime_error);
}

TEST(AccountState, ConcurrentWritersNeverDamageTheFile) {
    TempDir d;
    auto file = d.path() / "s.json";
    // Two state objects on one file stand for two copies of the program.
    tavrel::AccountState one(file), two(file);
    std::atomic<bool> stop{false};
    std::atomic<int> bad_reads{0};
    // Reads the file directly and not through a state object, as an outside program would. It runs
    // until all writers are done, so it can catch a half-written file at any moment.
    std::thread reader([&] {
        while (!stop) {
            std::string text = read_file(file);
            if (text.empty()) continue;  // not there yet
            try {
                if (!json::parse(text).is_object()) ++bad_reads;
            } catch (...) {
                // A parse error means damaged text. It has to be caught here, since an exception
                // leaving a thread ends the program.
                ++bad_reads;
            }
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            // Odd threads use `one`, even threads `two`. Four threads thus share each object and
            // both objects share the file, so writers compete within an object as well as between
            // objects.
            auto& s = t % 2 ? one : two;
            for (int i = 0; i < 50; ++i) {
                s.remember_email("user" + std::to_string(t) + "@example.com", i % 2 == 0);
                s.stable_device_id();
            }
        });
    }
    for (auto& w : writers) w.join();
    // Set only after the writers are joined, so the reader covers all of their 8 × 50 rounds.
    stop = true;
    reader.join();
    EXPECT_EQ(bad_reads, 0);
    // Both keys must be there at the end: a writer that saved an outdated copy could have dropped
    // the key another one had added.
    auto final_state = json::parse(read_file(file)).as_object();
    EXPECT_TRUE(final_state.contains("device_id"));
    EXPECT_TRUE(final_state.contains("remember"));
    for (const auto& entry : std::filesystem::directory_iterator(d.path()))
        EXPECT_EQ(entry.path().filename(), "s.json") << "no temporary file is left behind";
}

}  // namespace
