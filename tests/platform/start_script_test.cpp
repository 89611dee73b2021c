// Launching an engine's start script and detached helpers, with real shell
// scripts that write down how they were started: arguments, folder, session,
// standard streams and the descriptors they hold; that the launch does not
// wait for them and that they leave no zombie behind.
#include "platform/process.h"

#include "support/recording_script.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using testing_support::RecordingScript;
using testing_support::TempDir;

// The first test only maps paths; the others put a RecordingScript in a temporary folder, launch
// it through the platform layer and compare what it wrote down with what was asked. The record
// read by wait_for_run is the evidence of the child's state, and the pid in it lets a test wait
// until the process is gone. Some tests change the working directory or PATH of the whole test
// process, and put them back before any assertion that could leave the test early.
TEST(StartScript, TheShellScriptBesideTheOneNamedIsRun) {
    EXPECT_EQ(platform::start_script_for("/i/scripts/start-qwen.ps1"), "/i/scripts/start-qwen.sh");
    EXPECT_EQ(platform::start_script_for("/i/scripts/start-comfyui.ps1"), "/i/scripts/start-comfyui.sh");
}

TEST(StartScript, RunsDetachedInItsFolderInASessionOfItsOwnWithNullStreams) {
    TempDir d;
    // A folder name no shell must ever read as a command.
    const fs::path root = d.path() / "install $(touch pwned) 'q' \"d\"";
    fs::create_directories(root);
    // Held open until release(), so that the ended() check after the launch cannot fail merely
    // because a short script finished first.
    RecordingScript script(root / "scripts" / "start-qwen.sh", /*hold=*/true);

    platform::launch_start_script(script.path(), root);
    auto run = script.wait_for_run();
    ASSERT_TRUE(run) << "the script did not run";
    // Returned while the script still runs: it is not waited for.
    EXPECT_FALSE(script.ended());

    EXPECT_EQ(run->get("argv0"), script.path().string());
    EXPECT_TRUE(run->all("arg").empty());
    EXPECT_EQ(run->get("cwd"), root.string());
    const int pid = std::stoi(run->get("pid"));
    // A session's id is the pid of the process that created it, so equal numbers mean the script
    // leads its session.
    EXPECT_EQ(run->get("sid"), std::to_string(pid)) << "it leads a session of its own";
    EXPECT_NE(run->get("sid"), std::to_string(getsid(0)));
    for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(run->get(fd), "/dev/null") << fd;
    // An executed $(touch pwned) would leave its file in whatever folder that shell ran in, hence
    // three places: the script's folder, its parent and the test's own.
    EXPECT_FALSE(fs::exists(root / "pwned"));
    EXPECT_FALSE(fs::exists(d.path() / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));

    script.release();
    // A zombie keeps its pid until it is reaped, so an exit alone does not satisfy this wait.
    EXPECT_TRUE(testing_support::wait_until_gone(pid)) << "the ended script lingers as a zombie";
    EXPECT_TRUE(script.ended());
}

TEST(StartScript, ARelativeScriptIsFoundFromHereNotFromItsFolder) {
    TempDir d;
    const fs::path root = d.path() / "install";
    fs::create_directories(root);
    RecordingScript script(root / "scripts" / "start-comfyui.sh");
    const fs::path here = fs::current_path();
    // Both relative paths below start from here. Resolved after the change into "install", the
    // script would be sought at install/install/scripts and not be found.
    fs::current_path(d.path());
    EXPECT_NO_THROW(platform::launch_start_script("install/scripts/start-comfyui.sh", "install"));
    fs::current_path(here);
    auto run = script.wait_for_run();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->get("cwd"), root.string());
    EXPECT_TRUE(testing_support::wait_until_gone(std::stoi(run->get("pid"))));
}

TEST(StartScript, WhatCannotStartIsAnErrorAndRunsNothing) {
    TempDir d;
    const fs::path root = d.path() / "install";
    RecordingScript script(root / "scripts" / "start-qwen.sh");
    // A directory with a script's name, so a check for mere existence would accept it.
    fs::create_directories(root / "scripts" / "folder.sh");
    struct Case {
        fs::path script;
        fs::path cwd;
        std::errc error;
        const char* why;
    };
    const Case cases[] = {
        {root / "scripts" / "missing.sh", root, std::errc::no_such_file_or_directory, "no script"},
        {root / "scripts" / "folder.sh", root, std::errc::invalid_argument, "a folder is no script"},
        {script.path(), root / "gone", std::errc::no_such_file_or_directory, "the working folder is missing"},
    };
    for (const auto& c : cases) {
        try {
            platform::launch_start_script(c.script, c.cwd);
            ADD_FAILURE() << c.why << ": launched";
        } catch (const std::system_error& e) {
            // Error codes compare by category as well as value, so the exception must carry a
            // generic-category code.
            EXPECT_EQ(e.code(), std::make_error_code(c.error)) << c.why << ": " << e.what();
        }
    }
    // That nothing ran can only be shown by waiting a while; the script itself is sound, and only
    // the third case names it.
    EXPECT_FALSE(script.wait_for_run(std::chrono::milliseconds(300))) << "the script ran in a missing folder";
}

// A descriptor of this process opened without close-on-exec, as the HTTP
// front's listener is.
class InheritableFile {
public:
    explicit InheritableFile(const fs::path& file) : file_(file) {
        fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
        EXPECT_GE(fd_, 0);
    }
    ~InheritableFile() { ::close(fd_); }
    const fs::path& path() const { return file_; }

private:
    fs::path file_;
    int fd_ = -1;
};

TEST(StartScript, ChildrenHoldNoDescriptorOfOurs) {
    TempDir d;
    // Opened before both launches and kept open to the end of the test, so each child could
    // inherit it.
    InheritableFile ours(d.path() / "held-by-the-service");

    RecordingScript script(d.path() / "install" / "scripts" / "start-qwen.sh");
    platform::launch_start_script(script.path(), d.path() / "install");

    // spawn_detached starts a program from PATH the same way.
    RecordingScript helper(d.path() / "bin" / "helper");
    // A program looked up through PATH is executed directly and needs the execute bit.
    fs::permissions(helper.path(), fs::perms::owner_all);
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (d.path() / "bin").c_str(), 1);
    const bool spawned = platform::spawn_detached({"helper", "an argument"});
    ::setenv("PATH", old_path.c_str(), 1);
    // Checked only once PATH is restored, since a failed ASSERT returns at once.
    ASSERT_TRUE(spawned);

    for (const RecordingScript* s : {&script, &helper}) {
        auto run = s->wait_for_run();
        ASSERT_TRUE(run) << s->path();
        auto held = run->all("held");
        // Matched by path, because a descriptor number in the child may refer to another file.
        EXPECT_EQ(std::count(held.begin(), held.end(), ours.path().string()), 0)
            << s->path() << " holds a descriptor of the service";
        EXPECT_TRUE(testing_support::wait_until_gone(std::stoi(run->get("pid"))));
    }
    auto helper_run = helper.wait_for_run();
    // One element, space included: the argument is not split into words, and the program name is
    // not counted among them.
    EXPECT_EQ(helper_run->all("arg"), std::vector<std::string>{"an argument"});
}

}  // namespace
