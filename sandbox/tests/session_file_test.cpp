// The account stand-in's session file: what survives a write and a read, what
// a read refuses (damaged, oversized and hostile files, things that are not
// files at all), the expiry of what it holds, the mode it is written with,
// and the account stand-in keeping its tokens there across a restart.
#include "sandbox/session_file.h"

#include "core/json.h"
#include "curl_runner.h"
#include "sandbox/account_service.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

namespace sandbox {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Load and save take the current time as an argument, so the SessionFile tests run against this
// fixed moment instead of the real clock. Some cases below spell out 1800000060, which is NOW +
// 60, as text; they have to move along if this value changes.
constexpr std::int64_t NOW = 1'800'000'000;
const std::string TOKEN_A = "RPJwmtvSldTQKy4Qc9rc7_9bfY8Zhxq7UszEZWN3mCw";  // as the stand-in makes them
// Ends in a dash, while TOKEN_A holds an underscore, so both characters have to pass the token
// check.
const std::string TOKEN_B = "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm-";

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char name[] = "/tmp/sandbox-session-file-XXXXXX";
        if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~TempDir() { fs::remove_all(path_); }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }
    // Every entry counts, hidden files and subdirectories too, so a leftover temporary shows up
    // whatever it is called. Sorted because a directory is listed in no particular order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    fs::path path_;
};

void write(const fs::path& p, const std::string& content) {
    // The unnamed stream is closed at the end of this statement, so the content is in the file
    // before the caller's next step.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// The raw bytes, with no parsing and no expiry check. A file that cannot be opened reads as an
// empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file-type bits but keeps setuid, setgid and sticky, so comparing with 0600 also
    // shows that none of those is set.
    return st.st_mode & 07777;
}

// Pastes its arguments in unescaped, and `expires` without quotes. That lets a case plant a JSON
// escape (the C++ text "\\n" reaches the file as backslash and n, which JSON reads as a line
// break) or an expiry of the wrong type, such as "\"tomorrow\"".
std::string record(const std::string& token, const std::string& email, const std::string& expires) {
    return R"({"token": ")" + token + R"(", "email": ")" + email + R"(", "expires_at": )" + expires + "}";
}

std::string file_of(const std::vector<std::string>& records) {
    std::string out = R"({"version": 1, "sessions": [)";
    for (std::size_t i = 0; i < records.size(); ++i) out += (i ? ", " : "") + records[i];
    return out + "]}";
}

TEST(SessionFile, WhatIsSavedLoadsAgainWithMode0600AndNoTemporaryLeft) {
    TempDir dir;
    const fs::path file = dir / "sessions.json";
    std::vector<SavedSession> sessions = {
        {TOKEN_A, "demo@lumaro.example", NOW + 3600},
        {TOKEN_B, "名字@例子.example", NOW + 86400},  // written as it is, read back the same
    };
    // Over a file anyone could read, and with a umask that would let anyone.
    write(file, "{}");
    fs::permissions(file, fs::perms(0644));
    // With a umask of 0 the system takes no bits away from a new file's mode, so 0600 can only
    // come from the save itself. The umask belongs to the whole process, hence the return to the
    // old one straight after.
    mode_t old_mask = ::umask(0);
    save_session_file(file, sessions, NOW);
    ::umask(old_mask);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"sessions.json"});

    SessionFileLoad loaded = load_session_file(file, NOW);
    EXPECT_EQ(loaded.problem, "");
    EXPECT_FALSE(loaded.missing);
    // Comparing vectors also compares their order, so the sessions must come back in the order
    // they were given.
    EXPECT_EQ(loaded.sessions, sessions);
    EXPECT_EQ(loaded.expired, 0u);
}

TEST(SessionFile, ExpiredSessionsAreDroppedOnReadAndOnWrite) {
    TempDir dir;
    const fs::path file = dir / "sessions.json";
    // The three expiries sit around the boundary: NOW - 1 and NOW count as expired, NOW + 1 is
    // still alive. A session therefore lives only while its expiry is greater than the current
    // time, and two of the three are counted as expired.
    write(file, file_of({record(TOKEN_A, "a@x.example", std::to_string(NOW - 1)),
                         record(TOKEN_B, "b@x.example", std::to_string(NOW + 1)),
                         record(TOKEN_B + "x", "c@x.example", std::to_string(NOW))}));  // expires this second
    SessionFileLoad loaded = load_session_file(file, NOW);
    EXPECT_EQ(loaded.problem, "");
    EXPECT_EQ(loaded.sessions, (std::vector<SavedSession>{{TOKEN_B, "b@x.example", NOW + 1}}));
    EXPECT_EQ(loaded.expired, 2u);

    // A write leaves out what has expired by then.
    save_session_file(file, {{TOKEN_A, "a@x.example", NOW + 10}, {TOKEN_B, "b@x.example", NOW + 20}}, NOW + 15);
    EXPECT_EQ(load_session_file(file, NOW + 15).sessions,
              (std::vector<SavedSession>{{TOKEN_B, "b@x.example", NOW + 20}}));
    // The load above would drop TOKEN_A by itself, since NOW + 10 is past at NOW + 15. Only the
    // raw text shows that the write had already left it out.
    EXPECT_EQ(read(file).find(TOKEN_A), std::string::npos);
}

// Each of these gives no session at all, one line saying why (naming the
// file, never a token), and no exception.
TEST(SessionFile, DamagedAndHostileFilesGiveNoSessions) {
    const std::string good = record(TOKEN_A, "a@x.example", std::to_string(NOW + 60));
    // 100000 opening brackets and no closing one: a reader that recursed without a limit would go
    // one level deeper for each.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "[";
    std::string many;
    // The `<=` makes one record more than the cap: 1001 with a cap of 1000.
    for (std::size_t i = 0; i <= SESSION_FILE_MAX_RECORDS; ++i) many += (i ? ", " : "") + good;
    // `why` is a piece of text the problem must contain. Each content is meant to be wrong in one
    // respect, so that the intended check is the one that answers: the file over the cap, for
    // instance, is good JSON followed by spaces, and only its size speaks against it. Records are
    // counted from 1. In "one bad record among good ones" the second has an expiry of 1, long
    // past, yet its e-mail is still reported: a record is checked before it can be dropped as
    // expired, and one bad record costs the good ones too.
    struct Case {
        const char* name;
        std::string content;
        const char* why;
    } cases[] = {
        {"empty", "", "not JSON"},
        {"cut short", file_of({good}).substr(0, 40), "not JSON"},
        {"not an object", "[" + good + "]", "not a JSON object"},
        {"another version", R"({"version": 2, "sessions": []})", "not version 1"},
        {"no version", R"({"sessions": [)" + good + "]}", "not version 1"},
        {"no list", R"({"version": 1, "sessions": {}})", "no \"sessions\" list"},
        {"a record that is no object", file_of({good, "\"" + TOKEN_B + "\""}), "session 2: not an object"},
        {"no token", file_of({R"({"email": "a@x.example", "expires_at": 1800000060})"}), "no valid token"},
        {"a token of a number", file_of({R"({"token": 12345, "email": "a@x.example", "expires_at": 1800000060})"}),
         "no valid token"},
        {"a short token", file_of({record("abc", "a@x.example", std::to_string(NOW + 60))}), "no valid token"},
        {"a long token", file_of({record(std::string(129, 'a'), "a@x.example", std::to_string(NOW + 60))}),
         "no valid token"},
        {"a token with a line break", file_of({record(TOKEN_A + "\\n", "a@x.example", std::to_string(NOW + 60))}),
         "no valid token"},
        {"a token with a quote", file_of({record(TOKEN_A + "\\\"", "a@x.example", std::to_string(NOW + 60))}),
         "no valid token"},
        {"an empty e-mail", file_of({record(TOKEN_A, "", std::to_string(NOW + 60))}), "no valid e-mail"},
        {"an e-mail with a control character",
         file_of({record(TOKEN_A, "a@x.example\\u001b[31m", std::to_string(NOW + 60))}), "no valid e-mail"},
        {"an e-mail of bytes that are not UTF-8", file_of({record(TOKEN_A, "a\xff@x.example", "1")}), "not JSON"},
        {"a long e-mail", file_of({record(TOKEN_A, std::string(255, 'e'), std::to_string(NOW + 60))}),
         "no valid e-mail"},
        {"an expiry of text", file_of({record(TOKEN_A, "a@x.example", "\"tomorrow\"")}), "no valid expiry"},
        {"an expiry with a fraction", file_of({record(TOKEN_A, "a@x.example", "1800000060.5")}), "no valid expiry"},
        {"a negative expiry", file_of({record(TOKEN_A, "a@x.example", "-5")}), "no valid expiry"},
        {"an expiry beyond any lifetime", file_of({record(TOKEN_A, "a@x.example", "9223372036854775807")}),
         "no valid expiry"},
        {"an expiry beyond 64 bits", file_of({record(TOKEN_A, "a@x.example", "18446744073709551615")}),
         "no valid expiry"},
        {"one bad record among good ones", file_of({good, record(TOKEN_B, "", "1")}), "session 2: no valid e-mail"},
        {"too many records", R"({"version": 1, "sessions": [)" + many + "]}", "more than 1000 sessions"},
        {"nested without end", deep, "not JSON"},
        {"larger than the cap", file_of({good}) + std::string(SESSION_FILE_MAX_BYTES, ' '), "larger than"},
    };
    TempDir dir;
    const fs::path file = dir / "sessions.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(file, c.content);
        SessionFileLoad loaded = load_session_file(file, NOW);
        EXPECT_TRUE(loaded.sessions.empty());
        // `missing` is kept for a path with nothing there; a file that exists but is refused must
        // not pass for a first start.
        EXPECT_FALSE(loaded.missing);
        EXPECT_NE(loaded.problem.find(c.why), std::string::npos) << loaded.problem;
        EXPECT_NE(loaded.problem.find(file.string()), std::string::npos) << loaded.problem;
        EXPECT_EQ(loaded.problem.find('\n'), std::string::npos) << loaded.problem;
        EXPECT_EQ(loaded.problem.find(TOKEN_A), std::string::npos) << loaded.problem;
    }
}

// What stands at the path may be no file at all; a read must neither block
// on it nor take in more than the cap.
TEST(SessionFile, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
    TempDir dir;
    // A plain open of a FIFO for reading waits until somebody opens it for writing, and nobody
    // does here.
    const fs::path fifo = dir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir / "dir.json");
    // /dev/zero never comes to an end, so reading it until end of file would not return.
    fs::create_symlink("/dev/zero", dir / "zero.json");
    // A missing file still gets a line in `problem`; `missing` is what tells it apart. The last
    // two paths both go through something unsuitable: below a real directory the name is simply
    // absent, while below a FIFO the path cannot be followed at all, which counts as a failure to
    // open.
    struct Case {
        fs::path path;
        const char* why;
        bool missing;
    } cases[] = {
        {fifo, "is not a regular file", false},
        {dir / "dir.json", "is not a regular file", false},
        {dir / "zero.json", "is not a regular file", false},
        {dir / "none.json", "no session file", true},
        {dir / "none" / "sessions.json", "no session file", true},
        {dir / "dir.json" / "sessions.json", "no session file", true},
        {dir / "fifo.json" / "sessions.json", "cannot open", false},  // a parent that is no directory
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        // Runs on its own thread so that a blocked read fails the test instead of hanging it.
        // std::launch::async is needed: a deferred call would start only on get() or wait(), and
        // wait_for would never report it ready.
        auto read = std::async(std::launch::async, [&] { return load_session_file(c.path, NOW); });
        if (read.wait_for(testing_support::scaled(5000ms)) != std::future_status::ready) {
            int unblock = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets a blocked open of the FIFO return
            read.wait();
            ::close(unblock);
            // FAIL returns from the test. The read has to be over by then, because the future's
            // destructor waits for it and would hang on a blocked one.
            FAIL() << "the read blocked";
        }
        SessionFileLoad loaded = read.get();
        EXPECT_TRUE(loaded.sessions.empty());
        EXPECT_EQ(loaded.missing, c.missing);
        EXPECT_NE(loaded.problem.find(c.why), std::string::npos) << loaded.problem;
    }
}

TEST(SessionFile, AWriteKeepsWhatWouldLoadAgain) {
    TempDir dir;
    const fs::path file = dir / "sessions.json";
    // Of more than the cap, the latest to expire; fields of the longest
    // allowed still keep the file under its size cap.
    std::vector<SavedSession> sessions;
    for (std::size_t i = 0; i < SESSION_FILE_MAX_RECORDS + 5; ++i) {
        // The number padded with underscores to 128 characters gives tokens that are all different
        // and of the longest length allowed; the damaged cases above show 129 refused.
        std::string token = std::to_string(i);
        token += std::string(128 - token.size(), '_');
        // JSON writes each quote as two bytes, so 254 of them take 508: the largest these e-mails
        // can make the file. Token and e-mail together come to 636 bytes a record, or 636,000 for
        // 1000 records, before the rest of the JSON.
        sessions.push_back({token, std::string(254, '"'), NOW + 100 + static_cast<std::int64_t>(i)});
    }
    // What would not load again stays out instead of spoiling the file.
    sessions.push_back({"short", "a@x.example", NOW + 99999});
    // This one and the short token expire later than all the others. If the latest were picked
    // before the invalid were sorted out, these two would take places and fewer than the full
    // number would load.
    sessions.push_back({TOKEN_A, "a@x.example\n", NOW + 99999});
    save_session_file(file, sessions, NOW);
    EXPECT_LE(fs::file_size(file), SESSION_FILE_MAX_BYTES);
    SessionFileLoad loaded = load_session_file(file, NOW);
    EXPECT_EQ(loaded.problem, "");
    ASSERT_EQ(loaded.sessions.size(), SESSION_FILE_MAX_RECORDS);
    // With a cap of 1000, i runs from 0 to 1004 and the sessions kept are 5 to 1004, so the
    // earliest expiry left is NOW + 100 + 5.
    std::int64_t earliest = loaded.sessions.front().expires_at;
    for (const auto& s : loaded.sessions) earliest = std::min(earliest, s.expires_at);
    EXPECT_EQ(earliest, NOW + 105);  // the five that expire first are left out
}

TEST(SessionFile, AWriteThatFailsLeavesTheFileAndNoTemporary) {
    TempDir dir;
    const fs::path file = dir / "sessions.json";
    save_session_file(file, {{TOKEN_A, "a@x.example", NOW + 60}}, NOW);
    const std::string before = read(file);
    // A directory that cannot take the temporary file.
    fs::permissions(dir.path(), fs::perms(0500));
    bool refused = ::access(dir.path().c_str(), W_OK) != 0;  // root may write all the same
    if (refused) {
        // The old file itself is still writable by its owner; only new names in the directory are
        // forbidden. That the save fails shows that it goes through a new file and does not write
        // over the old one in place.
        EXPECT_THROW(save_session_file(file, {{TOKEN_B, "b@x.example", NOW + 60}}, NOW), std::system_error);
        EXPECT_EQ(read(file), before);
    }
    // Without write permission back on the directory, the steps below and TempDir's clean-up could
    // not change anything in it.
    fs::permissions(dir.path(), fs::perms(0700));
    // A path whose directory is gone.
    try {
        save_session_file(dir / "gone" / "sessions.json", {{TOKEN_A, "a@x.example", NOW + 60}}, NOW);
        ADD_FAILURE() << "a write into a missing directory should fail";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("gone/sessions.json"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find(TOKEN_A), std::string::npos) << e.what();
    }
    // The target is a directory: the rename fails and the temporary goes.
    fs::create_directory(dir / "taken.json");
    // Something inside keeps the directory from being removed as an empty one to make room for the
    // file.
    fs::create_directory(dir / "taken.json" / "inside");
    EXPECT_THROW(save_session_file(dir / "taken.json", {{TOKEN_A, "a@x.example", NOW + 60}}, NOW), std::system_error);
    // Checked after all the failed writes, so a temporary left by any of them in this directory
    // would show here.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"sessions.json", "taken.json"}));
    EXPECT_EQ(read(file), before);
}

// ------------------------------------------------ the account stand-in

constexpr const char* EMAIL = "user@example.com";
constexpr const char* PASSWORD = "pw-1";

// Every log-in sends the same device id, and the tests below still expect each one to get a token
// of its own that stays valid beside the others.
std::string login_body() {
    return core::to_json(
        json::object{{"email", EMAIL}, {"password", PASSWORD}, {"device_id", "0b8f5c1e-2f4a-4c1d-9a7e-5d6c3b2a1f00"}});
}

// One stand-in with one account, keeping its sessions in `file` when given,
// and the lines it told of it.
struct Stand {
    // The default empty path means no session file: then nothing is loaded, `notes` stays empty
    // and `taken` stays 0. Otherwise `taken` is the number of sessions accepted from the file.
    explicit Stand(const fs::path& file = {}) {
        service.add_account({EMAIL, PASSWORD, {{"name", "User"}}});
        if (!file.empty())
            taken = service.keep_sessions_in(file, [this](const std::string& line) {
                std::lock_guard guard(lock);
                notes.push_back(line);
            });
    }
    // Gives an empty token when the log-in is refused. The check is an EXPECT because gtest's
    // ASSERT macros only work in functions that return void.
    std::string login() {
        auto r = sandbox_test::post_json(service.base_url() + "/auth/login", login_body());
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? std::string(r.json().at("access_token").as_string()) : std::string();
    }
    int session(const std::string& token) {
        return sandbox_test::get(service.base_url() + "/auth/session", token).status;
    }
    // Returns a copy made under the lock, so a test can look through it while server threads go on
    // adding lines.
    std::vector<std::string> lines() {
        std::lock_guard guard(lock);
        return notes;
    }

    std::mutex lock;                 // guards notes
    std::vector<std::string> notes;  // told on the test's and the server's threads
    AccountService service;          // after what it tells into, so that it stops first
    std::size_t taken = 0;
};

TEST(AccountSessionFile, ALoginOutlivesARestartAndALogoutEndsItThere) {
    TempDir dir;
    const fs::path file = dir / "sessions.json";
    std::string kept, ended;
    std::int64_t expires = 0;
    {
        Stand first(file);
        EXPECT_EQ(first.taken, 0u);
        ASSERT_EQ(first.lines().size(), 1u);
        EXPECT_NE(first.lines()[0].find("no session file"), std::string::npos) << first.lines()[0];
        kept = first.login();
        ended = first.login();
        auto s = sandbox_test::get(first.service.base_url() + "/auth/session", kept);
        ASSERT_EQ(s.status, 200);
        expires = s.json().at("expires_at").to_number<std::int64_t>();
        EXPECT_EQ(mode_of(file), 0600u);
        // Read right after the answers with no waiting, so the file has to be written before a
        // log-in is answered. The same goes for the logout below.
        EXPECT_NE(read(file).find(kept), std::string::npos);
        EXPECT_EQ(sandbox_test::post_json(first.service.base_url() + "/auth/logout", "", ended).status, 200);
        EXPECT_EQ(read(file).find(ended), std::string::npos) << "a logout should take its token out of the file";
    }

    Stand second(file);
    // One and not two: the session that was logged out must not come back.
    EXPECT_EQ(second.taken, 1u);
    ASSERT_EQ(second.lines().size(), 1u);
    EXPECT_EQ(second.lines()[0].find(kept), std::string::npos) << "no token in what it tells";
    EXPECT_TRUE(second.service.token_valid(kept));
    auto s = sandbox_test::get(second.service.base_url() + "/auth/session", kept);
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(s.json().at("user").at("email"), EMAIL);
    EXPECT_EQ(s.json().at("expires_at").to_number<std::int64_t>(), expires) << "the same expiry as before";
    EXPECT_EQ(second.session(ended), 401);

    // Expiring every token empties the file as well.
    second.service.expire_tokens();
    // `second` is still running here, so this reads what expire_tokens() itself wrote, not
    // something saved on shutdown.
    Stand third(file);
    EXPECT_EQ(third.taken, 0u);
    EXPECT_EQ(third.session(kept), 401);
}

// Log-ins at once each write the file; whichever write comes last holds
// every one of them, never an older list over a newer one.
TEST(AccountSessionFile, LoginsAtOnceAreAllInTheFile) {
    TempDir dir;
    const fs::path file = dir / "sessions.json";
    std::vector<std::string> tokens;
    {
        Stand first(file);
        std::vector<std::future<std::string>> logins;
        // std::launch::async gives each log-in its own thread, so the 16 requests can overlap in
        // the server.
        for (int i = 0; i < 16; ++i)
            logins.push_back(std::async(std::launch::async, [&first] { return first.login(); }));
        for (auto& l : logins) tokens.push_back(l.get());
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{"sessions.json"}) << "no temporary file is left";
    Stand second(file);
    // The count shows that no session is missing or extra, and the loop below that they are the
    // very tokens the clients were given.
    EXPECT_EQ(second.taken, tokens.size());
    for (const auto& t : tokens) EXPECT_TRUE(second.service.token_valid(t));
}

TEST(AccountSessionFile, ADamagedFileStartsEmptyAndTheNextLoginReplacesIt) {
    TempDir dir;
    const fs::path file = dir / "sessions.json";
    // The token is valid and the e-mail is a number, so the line told about this file could easily
    // quote a real token; the checks below make sure it does not.
    write(file, R"({"version": 1, "sessions": [{"token": ")" + TOKEN_A + R"(", "email": 5}]})");
    Stand s(file);
    EXPECT_EQ(s.taken, 0u);
    ASSERT_EQ(s.lines().size(), 1u);
    EXPECT_NE(s.lines()[0].find("damaged"), std::string::npos) << s.lines()[0];
    EXPECT_EQ(s.lines()[0].find(TOKEN_A), std::string::npos) << s.lines()[0];
    EXPECT_FALSE(s.service.token_valid(TOKEN_A));
    std::string token = s.login();
    SessionFileLoad loaded = load_session_file(file, static_cast<std::int64_t>(std::time(nullptr)));
    EXPECT_EQ(loaded.problem, "");
    ASSERT_EQ(loaded.sessions.size(), 1u);
    EXPECT_EQ(loaded.sessions[0].token, token);
    EXPECT_EQ(s.lines().size(), 1u) << "a write that works tells nothing";
}

TEST(AccountSessionFile, AFailedWriteIsToldAndTheLoginStillAnswers) {
    TempDir dir;
    // The directory "gone" is never created, so the load finds no file and every write fails.
    const fs::path file = dir / "gone" / "sessions.json";
    Stand s(file);
    std::string token = s.login();
    // The session lives in memory as well, so it is good although it never reached the file.
    EXPECT_EQ(s.session(token), 200);
    auto lines = s.lines();
    // The first line is about the missing file at the start, the second about the write that the
    // log-in set off.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("cannot write"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].find(token), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace sandbox
