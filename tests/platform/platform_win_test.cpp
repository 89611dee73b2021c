// What only the Windows forms have: the Credential Manager, strict UTF-16,
// the command lines handed to CreateProcessW and what the shell may be asked
// to open. Run under Wine, against its real implementations of these APIs.
#include "platform/console.h"
#include "platform/credential_store.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/process_win.h"
#include "platform/random.h"
#include "platform/stop_request.h"
#include "platform/wide_text_win.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>
#include <wincred.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

platform::FileContent FileContentless() {
    return {};
}

TEST(WideText, ConvertsBothWaysAndRefusesWhatIsNotText) {
    struct Case {
        std::string utf8;
        std::wstring utf16;
    };
    const Case good[] = {
        {"", L""},
        {"plain", L"plain"},
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
        {"密码 é", L"\u5bc6\u7801 \u00e9"},
        {"\xF0\x9F\x94\x91", L"\xD83D\xDD11"},  // outside the BMP: a surrogate pair
    };
    for (const auto& c : good) {
        EXPECT_EQ(platform::to_wide(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(platform::to_utf8(c.utf16), c.utf8) << c.utf8;
    }
    const std::string bad_utf8[] = {"\xff", "a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"};
    for (const auto& s : bad_utf8) EXPECT_EQ(platform::to_wide(s), std::nullopt) << testing::PrintToString(s);
    const std::wstring bad_utf16[] = {L"\xD800", L"a\xDC00",
                                      L"\xDBFF"
                                      L"x"};
    for (const auto& s : bad_utf16) EXPECT_EQ(platform::to_utf8(s), std::nullopt);
}

// What CommandLineToArgvW makes of a command line: how every C runtime and
// CreateProcessW's child splits it.
std::vector<std::wstring> split(const std::wstring& line) {
    int n = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &n);
    std::vector<std::wstring> out(argv, argv + n);
    LocalFree(argv);
    return out;
}

TEST(CommandLine, EveryArgumentComesBackAsItWas) {
    const std::vector<std::wstring> tricky = {
        L"plain",
        L"with space",
        L"",
        L"quote\"inside",
        L"\"quoted\"",
        L"trailing\\",
        L"trailing space\\",
        L"C:\\Program Files\\Ovrin\\scripts\\start-qwen.ps1",
        L"\\\\server\\share\\",
        L"back\\\\\"slash",
        L"\\\"",
        L"tab\there",
        L"new\nline",
        L"$(touch pwned) & del *; | > <",
        L"%PATH% ^ !x!",
        L"\u540d\u524d \U0001F511",
    };
    for (const auto& arg : tricky) {
        const std::vector<std::wstring> argv = {L"C:\\Program Files\\app.exe", arg, L"last"};
        const auto line = platform::windows_command_line(argv);
        EXPECT_EQ(split(line), argv) << platform::to_utf8(line).value_or("?");
    }
    EXPECT_EQ(platform::windows_command_line({L"a", L"b c", L""}), L"a \"b c\" \"\"");
}

TEST(CommandLine, TheStartScriptIsPowerShellsFileArgument) {
    const fs::path ps = platform::powershell_path();
    EXPECT_TRUE(ps.is_absolute());
    EXPECT_EQ(ps.filename(), L"powershell.exe");
    const fs::path script = L"C:\\Users\\Zoë O'Neil\\My \"Apps\"\\Ovrin\\scripts\\start-qwen.ps1";
    const auto argv = split(platform::start_script_command_line(ps, script));
    EXPECT_EQ(argv, (std::vector<std::wstring>{ps.native(), L"-NoProfile", L"-NonInteractive", L"-ExecutionPolicy",
                                               L"Bypass", L"-File", script.native()}));
}

TEST(Shell, OnlyWebAddressesAndFoldersAreOpened) {
    // Each of these would run a program or a document if handed to the
    // shell; all are refused before it is asked.
    const std::string refused_urls[] = {
        "C:\\Windows\\System32\\calc.exe",
        "file:///C:/Windows/System32/calc.exe",
        "calc",
        "javascript:alert(1)",
        "ms-settings:",
        "\\\\server\\share\\x.exe",
        "",
        "http\xff://x",
    };
    for (const auto& u : refused_urls) EXPECT_FALSE(platform::open_url(u)) << u;
    const fs::path temp = fs::temp_directory_path();
    const fs::path file = temp / ("not-a-folder-" + platform::random_uuid4() + ".cmd");
    std::ofstream(file) << "exit 0\r\n";
    EXPECT_FALSE(platform::open_folder(file));
    EXPECT_FALSE(platform::open_folder(temp / "missing-folder"));
    fs::remove(file);
}

TEST(Shell, AStartScriptIsHandedToPowerShell) {
    // Wine's powershell.exe only stands in for the real one: what is proven
    // here is that the system's PowerShell is found and started with the
    // script, not that the script runs.
    const fs::path script = fs::temp_directory_path() / ("start " + platform::random_uuid4() + ".ps1");
    std::ofstream(script) << "exit 0\r\n";
    if (fs::exists(platform::powershell_path())) {
        EXPECT_NO_THROW(platform::launch_start_script(script, fs::temp_directory_path()));
    } else {
        // Without one the launch fails loudly rather than report a start.
        try {
            platform::launch_start_script(script, fs::temp_directory_path());
            ADD_FAILURE() << "reported a start";
        } catch (const std::system_error& e) {
            EXPECT_NE(std::string(e.what()).find("powershell.exe"), std::string::npos) << e.what();
        }
    }
    fs::remove(script);
}

// Points the shell's "open" of a class ("http", "Directory") at a command of
// the test's for as long as it lives, then puts back what was there. Written
// for the user (which Windows reads first) and for the machine where that is
// allowed (which Wine reads).
class ShellCommandOverride {
public:
    ShellCommandOverride(const std::wstring& cls, const std::wstring& command) {
        for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
            Saved saved{root, {}, {}, {}};
            if (override_in(root, L"Software\\Classes\\" + cls + L"\\shell\\open\\command", command, saved))
                saved_.push_back(std::move(saved));
        }
    }
    ~ShellCommandOverride() {
        for (auto& s : saved_) {
            if (s.before) {
                RegSetKeyValueW(s.root, s.key.c_str(), nullptr, REG_SZ, s.before->c_str(),
                                static_cast<DWORD>((s.before->size() + 1) * sizeof(wchar_t)));
            } else {
                RegDeleteKeyValueW(s.root, s.key.c_str(), nullptr);
            }
            // Keys made for the override go again, the deepest first.
            for (auto k = s.created.rbegin(); k != s.created.rend(); ++k) RegDeleteKeyW(s.root, k->c_str());
        }
    }
    bool any() const { return !saved_.empty(); }

private:
    struct Saved {
        HKEY root;
        std::wstring key;
        std::optional<std::wstring> before;  // the default value that was there
        std::vector<std::wstring> created;   // keys that were not
    };

    static bool override_in(HKEY root, const std::wstring& key, const std::wstring& command, Saved& saved) {
        saved.key = key;
        std::wstring path;
        for (std::size_t from = 0; from <= key.size();) {
            const std::size_t to = std::min(key.find(L'\\', from), key.size());
            path = key.substr(0, to);
            HKEY h;
            DWORD disposition = 0;
            if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, &disposition) !=
                ERROR_SUCCESS)
                return false;
            RegCloseKey(h);
            if (disposition == REG_CREATED_NEW_KEY) saved.created.push_back(path);
            from = to + 1;
        }
        wchar_t value[2048];
        DWORD size = sizeof value;
        if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS)
            saved.before = value;
        return RegSetKeyValueW(root, key.c_str(), nullptr, REG_SZ, command.c_str(),
                               static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }

    std::vector<Saved> saved_;
};

bool under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The test program as the command a shell class runs: its child half that
// records its arguments, with the shell's "%1".
std::wstring recorder_command() {
    return L"\"" + fs::absolute(__wargv[0]).native() + L"\" --gtest_filter=SpawnedChild.RecordsHowItWasStarted \"%1\"";
}

// Waits up to 30 s for `file` to appear.
bool wait_for(const fs::path& file) {
    for (int i = 0; i < 1500 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fs::exists(file);
}

// What the recorder wrote, once it has.
std::string recorded(const fs::path& record) {
    if (!wait_for(record)) return "(the recorder never ran)";  // written whole by replace_file
    return platform::read_regular_file(record).value_or(FileContentless()).data;
}

TEST(Shell, AWebAddressReachesTheRegisteredBrowserAsOneArgument) {
    const fs::path record = fs::temp_directory_path() / ("shell-" + platform::random_uuid4() + ".txt");
    ShellCommandOverride browser(L"http", recorder_command());
    ASSERT_TRUE(browser.any());
    struct Case {
        std::string url, arrives;
    };
    // A quote or a space would end the shell's "%1" early and hand the
    // browser arguments of the caller's choosing: they arrive encoded.
    const Case cases[] = {
        {"http://127.0.0.1:9/login?next=%2Fops&x=1", "http://127.0.0.1:9/login?next=%2Fops&x=1"},
        {"http://127.0.0.1:9/a b\" --new-window \"c", "http://127.0.0.1:9/a%20b%22%20--new-window%20%22c"},
        {"HTTP://127.0.0.1:9/<x>{|}^`\\", "HTTP://127.0.0.1:9/%3Cx%3E%7B%7C%7D%5E%60%5C"},
        {"http://127.0.0.1:9/\xE5\x90\x8D", "http://127.0.0.1:9/\xE5\x90\x8D"},
    };
    for (const auto& c : cases) {
        fs::remove(record);
        _wputenv_s(L"PLATFORM_CHILD_RECORD", record.c_str());
        const bool opened = platform::open_url(c.url);
        _wputenv_s(L"PLATFORM_CHILD_RECORD", L"");
        ASSERT_TRUE(opened) << c.url;
        const std::string got = recorded(record);
        EXPECT_EQ(got.substr(0, got.find("stream=")),
                  "arg=--gtest_filter=SpawnedChild.RecordsHowItWasStarted\narg=" + c.arrives + "\n")
            << c.url;
    }
    fs::remove(record);
}

TEST(Shell, AFolderReachesTheRegisteredFileManager) {
    const fs::path record = fs::temp_directory_path() / ("shell-" + platform::random_uuid4() + ".txt");
    const fs::path folder = fs::temp_directory_path() / ("output " + platform::random_uuid4());
    fs::create_directories(folder);
    // Windows looks up "Directory" and "Folder"; Wine only the latter.
    ShellCommandOverride directory(L"Directory", recorder_command());
    ShellCommandOverride folder_class(L"Folder", recorder_command());
    ASSERT_TRUE(directory.any() && folder_class.any());
    _wputenv_s(L"PLATFORM_CHILD_RECORD", record.c_str());
    const bool opened = platform::open_folder(folder);
    _wputenv_s(L"PLATFORM_CHILD_RECORD", L"");
    // Wine runs a folder's registered command and then reports a failed DDE
    // conversation (ERROR_DDE_FAIL) for it; Windows reports the start.
    if (!under_wine()) {
        EXPECT_TRUE(opened);
    }
    const std::string got = recorded(record);
    EXPECT_EQ(got.substr(0, got.find("stream=")), "arg=--gtest_filter=SpawnedChild.RecordsHowItWasStarted\narg=" +
                                                      platform::to_utf8(folder.native()).value() + "\n");
    fs::remove(record);
    fs::remove(folder);
}

TEST(Shell, TheStartScriptReachesPowerShellDetachedWithItsArguments) {
    // Wine's powershell.exe is a stand-in that runs nothing: in Wine's prefix
    // the test program takes its place for a moment and writes down how the
    // launch started it. Windows' own is never touched.
    if (!under_wine()) GTEST_SKIP() << "replaces the system's powershell.exe";
    const fs::path powershell = platform::powershell_path();
    fs::path real = powershell;
    real += L".real";
    const bool had_one = fs::exists(powershell);
    if (had_one) fs::rename(powershell, real);
    fs::create_directories(powershell.parent_path());
    fs::copy_file(fs::absolute(__wargv[0]), powershell);
    const fs::path dir = fs::temp_directory_path() / ("engine " + platform::random_uuid4());
    fs::create_directories(dir / "scripts");
    const fs::path script = dir / "scripts" / L"start qwen.ps1";
    std::ofstream(script) << "exit 0\r\n";
    const fs::path record = dir / "record.txt";
    _wputenv_s(L"PLATFORM_CHILD_RECORD", record.c_str());
    _wputenv_s(L"GTEST_FILTER", L"SpawnedChild.RecordsHowItWasStarted");
    std::string error;
    try {
        platform::launch_start_script(script, dir);
    } catch (const std::exception& e) {
        error = e.what();
    }
    _wputenv_s(L"PLATFORM_CHILD_RECORD", L"");
    _wputenv_s(L"GTEST_FILTER", L"");
    const std::string got = error.empty() ? recorded(record) : error;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the copy may still be running
    std::error_code ec;
    fs::remove(powershell, ec);
    if (had_one) fs::rename(real, powershell);
    // PowerShell's arguments for a script, the script by its full path,
    // the null device on every stream, no console, the engine's folder.
    EXPECT_EQ(got, "arg=-NoProfile\narg=-NonInteractive\narg=-ExecutionPolicy\narg=Bypass\narg=-File\narg=" +
                       platform::to_utf8(fs::absolute(script).native()).value() +
                       "\nstream=char\nstream=char\nstream=char\nconsole=none\ncwd=" +
                       platform::to_utf8(dir.native()).value() + "\n");
    fs::remove_all(dir, ec);
}

// Run only as the child of the test below: stays until told to go.
TEST(SpawnedChild, StaysUntilToldToGo) {
    const wchar_t* go = _wgetenv(L"PLATFORM_CHILD_GO");
    if (!go || !*go) GTEST_SKIP() << "only as a child";
    wait_for(go);
}

TEST(Spawn, TheChildGetsNoOtherHandleOfOurs) {
    // An inheritable pipe, as a careless handle of ours would be: once our
    // write end is closed the pipe has a writer only if the child got one.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
    const fs::path go = fs::temp_directory_path() / ("go-" + platform::random_uuid4());
    _wputenv_s(L"PLATFORM_CHILD_GO", go.c_str());
    const bool started = platform::spawn_detached(
        {platform::to_utf8(fs::absolute(__wargv[0]).native()).value(), "--gtest_filter=SpawnedChild.Stays*"});
    _wputenv_s(L"PLATFORM_CHILD_GO", L"");
    CloseHandle(write_end);
    ASSERT_TRUE(started);
    DWORD available = 0;
    const bool writer_left = PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr);
    const DWORD why = writer_left ? 0 : GetLastError();
    EXPECT_FALSE(writer_left) << "the child holds our pipe";
    EXPECT_EQ(why, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    platform::replace_file(go, "go");
    CloseHandle(read_end);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fs::remove(go);
}

// Run only as the child of the test below: writes down the arguments it was
// started with and what its standard streams are.
TEST(SpawnedChild, RecordsHowItWasStarted) {
    const wchar_t* out = _wgetenv(L"PLATFORM_CHILD_RECORD");
    if (!out || !*out) GTEST_SKIP() << "only as a child";
    int n = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
    std::string record;
    for (int i = 1; i < n; ++i) record += "arg=" + platform::to_utf8(argv[i]).value_or("?") + "\n";
    LocalFree(argv);
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const DWORD type = GetFileType(GetStdHandle(which));
        record += std::string("stream=") + (type == FILE_TYPE_CHAR ? "char" : std::to_string(type)) + "\n";
    }
    record += std::string("console=") + (GetConsoleWindow() ? "window" : "none") + "\n";
    record += "cwd=" + platform::to_utf8(fs::current_path().native()).value_or("?") + "\n";
    platform::replace_file(out, record);
}

TEST(Spawn, ADetachedChildGetsItsArgumentsAsGiven) {
    const fs::path record = fs::temp_directory_path() / ("child-" + platform::random_uuid4() + ".txt");
    const std::vector<std::string> tricky = {
        "with space", "", "quote\"inside", "trailing\\", "a\\\"b", "$(touch pwned) & del *", "名前 \xF0\x9F\x94\x91"};
    std::vector<std::string> argv = {platform::to_utf8(fs::absolute(__wargv[0]).native()).value(),
                                     "--gtest_filter=SpawnedChild.*"};
    argv.insert(argv.end(), tricky.begin(), tricky.end());
    _wputenv_s(L"PLATFORM_CHILD_RECORD", record.c_str());
    const bool started = platform::spawn_detached(argv);
    _wputenv_s(L"PLATFORM_CHILD_RECORD", L"");
    ASSERT_TRUE(started);
    ASSERT_TRUE(wait_for(record)) << "the child did not run";
    std::string expected = "arg=--gtest_filter=SpawnedChild.*\n";
    for (const auto& a : tricky) expected += "arg=" + a + "\n";
    // The null device on all three streams, and no console of its own.
    expected += "stream=char\nstream=char\nstream=char\nconsole=none\n";
    expected += "cwd=" + platform::to_utf8(fs::current_path().native()).value() + "\n";
    EXPECT_EQ(platform::read_regular_file(record)->data, expected);
    fs::remove(record);
}

// Run only as the child of the test below: sends its streams to a log file
// kept small, writes lines to both, and says when it is done.
TEST(SpawnedChild, WritesThroughRedirectedStreams) {
    const wchar_t* log = _wgetenv(L"PLATFORM_CHILD_LOG");
    if (!log || !*log) GTEST_SKIP() << "only as a child";
    const bool ok = platform::redirect_stdio(log, 16 * 1024, std::chrono::milliseconds(10));
    for (int i = 0; i < 3000; ++i) {
        std::fprintf(i % 2 ? stderr : stdout, "line %05d %s\n", i, std::string(60, 'x').c_str());
        if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    platform::replace_file(std::wstring(log) + L".done", ok ? "ok" : "failed");
}

TEST(Console, TheLogFileStaysBoundedAndLosesNoLine) {
    const fs::path dir = fs::temp_directory_path() / ("log-" + platform::random_uuid4());
    fs::create_directories(dir);
    const fs::path log = dir / L"desktop.log";
    std::ofstream(log) << "earlier line\n";
    _wputenv_s(L"PLATFORM_CHILD_LOG", log.c_str());
    const bool started = platform::spawn_detached(
        {platform::to_utf8(fs::absolute(__wargv[0]).native()).value(), "--gtest_filter=SpawnedChild.Writes*"});
    _wputenv_s(L"PLATFORM_CHILD_LOG", L"");
    ASSERT_TRUE(started);
    fs::path done = log;
    done += L".done";
    ASSERT_TRUE(wait_for(done)) << "the child did not finish";
    EXPECT_EQ(platform::read_regular_file(done)->data, "ok");
    fs::path older_file = log;
    older_file += L".1";
    const std::string older = platform::read_regular_file(older_file).value_or(FileContentless()).data;
    const std::string current = platform::read_regular_file(log)->data;
    EXPECT_FALSE(older.empty()) << "never rotated";
    EXPECT_LT(older.size(), 16 * 1024 + 48 * 1024);
    EXPECT_LT(current.size(), 16 * 1024 + 48 * 1024);
    // The newest lines are whole, in order, and end with the last one written
    // (the child's own test report follows them).
    std::istringstream in(older + current);
    int expected = -1;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("line ", 0) != 0) continue;
        ASSERT_EQ(line.size(), 71u) << line;
        const int n = std::stoi(line.substr(5, 5));
        if (expected >= 0) {
            EXPECT_EQ(n, expected) << "a line went missing";
        }
        expected = n + 1;
    }
    EXPECT_EQ(expected, 3000);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Run only as the child of the test below: a stop that never ends.
TEST(SpawnedChild, HangsInItsStop) {
    const wchar_t* note = _wgetenv(L"PLATFORM_CHILD_STOP");
    if (!note || !*note) GTEST_SKIP() << "only as a child";
    const std::wstring file = note;
    platform::watch_stop_requests([file](platform::StopRequest why) {
        platform::replace_file(file + L".stopping",
                               why == platform::StopRequest::interrupt ? "interrupt" : "terminate");
        Sleep(INFINITE);
    });
    platform::replace_file(file + L".watching", "yes");
    Sleep(20000);
}

// This process lets Ctrl+C pass for as long as it lives.
class IgnoringCtrlC {
public:
    IgnoringCtrlC() { SetConsoleCtrlHandler(ignore, TRUE); }
    ~IgnoringCtrlC() { SetConsoleCtrlHandler(ignore, FALSE); }

private:
    static BOOL WINAPI ignore(DWORD event) { return event == CTRL_C_EVENT; }
};

// Needs a console shared with the child: scripts/test-windows runs it on a
// pseudo-terminal.
TEST(StopRequest, ASecondCtrlCEndsAStopThatHangs) {
    IgnoringCtrlC self;  // every process of the console gets each Ctrl+C
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) GTEST_SKIP() << "no console to press Ctrl+C in";
    const fs::path note = fs::temp_directory_path() / ("stop-" + platform::random_uuid4());
    _wputenv_s(L"PLATFORM_CHILD_STOP", note.c_str());
    std::wstring command = platform::windows_command_line(
        {fs::absolute(__wargv[0]).native(), L"--gtest_filter=SpawnedChild.HangsInItsStop"});
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL started =
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    _wputenv_s(L"PLATFORM_CHILD_STOP", L"");
    ASSERT_TRUE(started);
    CloseHandle(pi.hThread);
    fs::path watching = note, stopping = note;
    watching += L".watching";
    stopping += L".stopping";
    ASSERT_TRUE(wait_for(watching));
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    ASSERT_TRUE(wait_for(stopping));
    EXPECT_EQ(platform::read_regular_file(stopping)->data, "interrupt");
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 500), static_cast<DWORD>(WAIT_TIMEOUT)) << "ended by the first";
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    const DWORD waited = WaitForSingleObject(pi.hProcess, 10000);
    if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
    EXPECT_EQ(waited, static_cast<DWORD>(WAIT_OBJECT_0)) << "the second Ctrl+C did not end it";
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    // The default handler's exit code: Windows' own, or Wine's 0.
    EXPECT_EQ(code, under_wine() ? 0 : static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
    CloseHandle(pi.hProcess);
    fs::remove(watching);
    fs::remove(stopping);
}

// Symbolic links that scripts/test-windows makes on the host, where Wine
// shows them (its CreateSymbolicLinkW makes none): to-file leads to f.txt,
// to-folder to sub, to-nothing nowhere.
TEST(Files, SymbolicLinksAreFollowed) {
    const wchar_t* links = _wgetenv(L"PLATFORM_LINKS");
    if (!links || !*links) GTEST_SKIP() << "no links made for the test";
    const fs::path dir = links;
    const auto file = platform::read_regular_file(dir / "f.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->data, "hello");
    const auto through = platform::read_regular_file(dir / "to-file");
    ASSERT_TRUE(through);
    EXPECT_EQ(through->data, "hello");
    EXPECT_EQ(through->stamp, file->stamp);
    EXPECT_EQ(platform::regular_file_stamp(dir / "to-file"), platform::regular_file_stamp(dir / "f.txt"));
    for (const char* link : {"to-folder", "to-nothing"}) {
        EXPECT_FALSE(platform::read_regular_file(dir / link)) << link;
        EXPECT_FALSE(platform::regular_file_stamp(dir / link)) << link;
    }
}

// The credential manager of the Wine prefix: a store for each test's own
// service name, so that runs never see each other's entries.
class CredentialManager : public testing::Test {
protected:
    const std::string service = "ovrin-test-" + platform::random_uuid4();
};

TEST_F(CredentialManager, SavesLoadsAndErasesByAccount) {
    platform::CredentialStore store(service);
    ASSERT_TRUE(store.available());
    struct Case {
        std::string account;
        std::string secret;
    };
    const Case cases[] = {
        {"a@example.com", "s3cret"},
        {"zoë@例子.公司", "密码 with spaces and \"quotes\""},
        {"b@example.com", std::string(1200, 'k')},  // 2400 bytes of UTF-16, within the limit
        {"c@example.com", "\xF0\x9F\x94\x91 emoji"},
    };
    for (const auto& c : cases) EXPECT_TRUE(store.save(c.account, c.secret)) << c.account;
    for (const auto& c : cases) EXPECT_EQ(store.load(c.account), c.secret) << c.account;
    // Saving again replaces; other accounts stay.
    EXPECT_TRUE(store.save("a@example.com", "second"));
    EXPECT_EQ(store.load("a@example.com"), "second");
    EXPECT_EQ(store.load("b@example.com"), cases[2].secret);
    // Another service does not see these.
    platform::CredentialStore other(service + "-other");
    EXPECT_EQ(other.load("a@example.com"), std::nullopt);
    for (const auto& c : cases) store.erase(c.account);
    for (const auto& c : cases) EXPECT_EQ(store.load(c.account), std::nullopt) << c.account;
    store.erase("never@saved");  // nothing to erase is no failure
}

TEST_F(CredentialManager, TheEntryIsAGenericCredentialOfServiceAndAccount) {
    platform::CredentialStore store(service);
    ASSERT_TRUE(store.save("user@example.com", "pw"));
    const auto target = *platform::to_wide(service + ":user@example.com");
    PCREDENTIALW found = nullptr;
    ASSERT_TRUE(CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &found));
    EXPECT_EQ(std::wstring(found->UserName), L"user@example.com");
    EXPECT_EQ(std::wstring(reinterpret_cast<wchar_t*>(found->CredentialBlob), found->CredentialBlobSize / 2), L"pw");
    CredFree(found);
    store.erase("user@example.com");
}

TEST_F(CredentialManager, RefusesWhatItCannotStoreWhole) {
    platform::CredentialStore store(service);
    ASSERT_TRUE(store.available());
    struct Case {
        std::string account;
        std::string secret;
        const char* why;
    };
    const Case cases[] = {
        {"", "x", "no account"},
        {"a@example.com", "", "no secret"},
        {"bad\xff@example.com", "x", "an account that is not UTF-8"},
        {"a@example.com", "bad\xC3", "a secret that is not UTF-8"},
        {"a@example.com", std::string(1281, 'k'), "a secret past the store's 2560 bytes"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(store.save(c.account, c.secret)) << c.why;
        if (!c.account.empty()) {
            EXPECT_EQ(store.load(c.account), std::nullopt) << c.why;
        }
    }
}

TEST_F(CredentialManager, AnEntryWrittenByAnotherProgramIsTakenOnlyWhenItIsText) {
    platform::CredentialStore store(service);
    struct Case {
        std::string blob;
        std::optional<std::string> loaded;
        const char* why;
    };
    const Case cases[] = {
        {std::string("o\0k\0", 4), "ok", "UTF-16"},
        {std::string("odd", 3), std::nullopt, "an odd number of bytes"},
        {std::string("\x00\xD8", 2), std::nullopt, "a lone surrogate"},
        {std::string(), std::nullopt, "empty"},
    };
    for (const auto& c : cases) {
        auto target = *platform::to_wide(service + ":x@example.com");
        std::wstring user = L"x@example.com";
        std::string blob = c.blob;
        CREDENTIALW cred{};
        cred.Type = CRED_TYPE_GENERIC;
        cred.TargetName = target.data();
        cred.UserName = user.data();
        cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
        cred.CredentialBlob = blob.empty() ? nullptr : reinterpret_cast<LPBYTE>(blob.data());
        cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
        ASSERT_TRUE(CredWriteW(&cred, 0)) << c.why;
        EXPECT_EQ(store.load("x@example.com"), c.loaded) << c.why;
    }
    store.erase("x@example.com");
}

}  // namespace
