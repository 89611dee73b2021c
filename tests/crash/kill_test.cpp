// Our own process killed with SIGKILL at random moments while it rewrites
// its files (crash_writer, a child per round): every file is afterwards the
// old or the new one, never a torn one, the history keeps whole lines, and the
// next start works on whatever the killed ones left behind.
#include "codec/png_chunks.h"
#include "core/json.h"
#include "sandbox/png_image.h"
#include "support/child_process.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing_support::ChildOptions;
using testing_support::ChildProcess;
using testing_support::read_file;
using testing_support::TempDir;

constexpr int ROUNDS = 200;

// Names of the temporary files below `dir` that killed writers left.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().string());
    return out;
}

// Whether the process id in a temporary file's name (".tmp-<pid>-...") names
// a process that runs now.
bool writer_runs(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    const auto at = name.find(".tmp-");
    const long pid = std::strtol(name.c_str() + at + 5, nullptr, 10);
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

class KillTest : public ::testing::Test {
protected:
    KillTest() {
        fs::create_directories(data_);
        fs::create_directories(config_);
    }

    // Starts the writer with `args` ROUNDS times, kills each at a random
    // moment up to `max_delay_us` after it is ready, and calls `check` on what
    // it left. Then a last writer runs one round to its end on the leftovers.
    void kill_repeatedly(std::vector<std::string> args, int max_delay_us, const std::function<void()>& check) {
        std::random_device seed_source;
        const unsigned seed = seed_source();
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> delay(0, max_delay_us);
        args.insert(args.begin(), CRASH_WRITER);
        int killed_running = 0;
        for (int round = 0; round < ROUNDS; ++round) {
            ChildOptions options;
            options.argv = args;
            ChildProcess child(options);
            ASSERT_TRUE(child.wait_for("ready", false, testing_support::scaled(std::chrono::seconds(10))))
                << "round " << round << ": " << child.err();
            std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
            child.signal(SIGKILL);
            auto status = child.wait();
            ASSERT_TRUE(status.has_value());
            killed_running += *status != 0;
            check();
            if (HasFatalFailure() || HasFailure()) {
                ADD_FAILURE() << "after round " << round;
                return;
            }
        }
        EXPECT_EQ(killed_running, ROUNDS) << "every writer was still writing when killed";
        std::printf("%zu temporary files left by %d kills\n", leftovers(dir_.path()).size(), ROUNDS);

        args.push_back("once");
        ChildOptions options;
        options.argv = args;
        ChildProcess next(options);
        auto status = next.wait(testing_support::scaled(std::chrono::seconds(20)));
        EXPECT_EQ(status, 0) << next.err();
        check();

        // The service's own start clears what the killed writers left. A
        // file whose writer's process id now names a running process stays,
        // as it must for a writer that runs (on a busy machine ids come round
        // again within one test).
        auto service = testing_support::load_service(dir_);
        std::vector<std::string> orphans;
        for (const auto& f : leftovers(dir_.path()))
            if (!writer_runs(f)) orphans.push_back(f);
        EXPECT_EQ(orphans, std::vector<std::string>{}) << "after the next start";
        check();
    }

    TempDir dir_;  // a service root: data/ and config/
    const fs::path data_ = dir_.path() / "data";
    const fs::path config_ = dir_.path() / "config";
};

TEST_F(KillTest, TaggingLeavesTheOldOrTheTaggedPng) {
    const fs::path image = data_ / "outputs" / "image.png";
    dir_.write("data/outputs/image.png", sandbox::draw_png("a cat", {768, 512}));
    const std::string pixels = *codec::retag_png(read_file(image), {});  // every chunk but the text ones
    const std::string long_prompt(1500, 'p');
    kill_repeatedly({"tag", data_.string()}, 20000, [&] {
        const std::string now = read_file(image);
        auto stripped = codec::retag_png(now, {});
        ASSERT_TRUE(stripped) << "a torn PNG of " << now.size() << " bytes";
        EXPECT_EQ(*stripped, pixels);
        const bool untagged = now.find("Prompt") == std::string::npos;
        const bool tagged = now.find(long_prompt) != std::string::npos || now.find("一只猫") != std::string::npos;
        EXPECT_TRUE(untagged || tagged) << "the prompt tag is whole";
    });
}

TEST_F(KillTest, StateFileIsOldOrNew) {
    // Keys the writer does not know survive every rewrite; a long one makes
    // each rewrite take a while.
    const std::string notes(300000, 'n');
    dir_.write("data/tavrel_state.json", core::to_json(json::object{{"notes", notes}}));
    std::string device_id;
    kill_repeatedly({"state", data_.string()}, 5000, [&] {
        json::value v;
        ASSERT_NO_THROW(v = json::parse(read_file(data_ / "tavrel_state.json")));
        const json::object& o = v.as_object();
        EXPECT_EQ(o.at("notes"), notes.c_str());
        ASSERT_TRUE(o.contains("device_id"));
        if (device_id.empty()) device_id = std::string(o.at("device_id").as_string());
        EXPECT_EQ(o.at("device_id"), device_id.c_str()) << "the device id is kept across kills";
        if (o.contains("last_email")) {
            EXPECT_TRUE(o.at("remember").is_bool());
        }
    });
}

TEST_F(KillTest, HistoryKeepsWholeLines) {
    const fs::path file = data_ / "history.jsonl";
    int cut_off = 0;
    kill_repeatedly({"history", data_.string()}, 3000, [&] {
        std::string text = read_file(file);
        std::size_t at = 0, lines = 0;
        for (std::size_t next; (next = text.find('\n', at)) != std::string::npos; at = next + 1, ++lines) {
            json::value v;
            ASSERT_NO_THROW(v = json::parse(text.substr(at, next - at)))
                << "line " << lines << ": " << text.substr(at, 60) << "...";
            EXPECT_EQ(v.at("pad").as_string().size(), 2000u);
        }
        cut_off += at != text.size();  // the last line cut off by the kill; the next writer mends it
        // Each round appends megabytes: the older lines go, the end of the
        // file (a cut-off line included) stays as the writer left it.
        if (text.size() > (1 << 20)) {
            std::size_t from = text.find('\n', text.size() - (64 << 10));
            std::ofstream(file, std::ios::binary | std::ios::trunc) << text.substr(from + 1);
        }
    });
    std::printf("%d of %d kills cut off the last line\n", cut_off, ROUNDS);
    const std::string text = read_file(file);
    EXPECT_TRUE(text.ends_with("\n")) << "the last start ended every line";
}

TEST_F(KillTest, KnownHostsIsOldOrNew) {
    testing_support::Sshd sshd;
    // Other hosts the user connected to: a long file, so that a rewrite takes
    // a while, and every line of it must survive.
    std::string old;
    for (int i = 0; i < 3000; ++i)
        old += "[10.0.0." + std::to_string(i % 250) + "]:" + std::to_string(2000 + i) +
               " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOaTFaiXbVX7gcwhF3Ls6GFxWErhYgxVTZ9e3mfz0zQ" + std::to_string(i) +
               "\n";
    const fs::path known = config_ / "known_hosts";
    dir_.write("config/known_hosts", old);
    const std::string host = "[127.0.0.1]:" + std::to_string(sshd.port()) + " ";
    std::string added;
    kill_repeatedly(
        {"known_hosts", config_.string(), std::to_string(sshd.port()), sshd.user(), sshd.key("ed25519").string()},
        60000, [&] {
            const std::string now = read_file(known);
            ASSERT_TRUE(now.starts_with(old)) << "the other hosts are all kept";
            const std::string rest = now.substr(old.size());
            ASSERT_TRUE(rest.starts_with(host) && rest.ends_with("\n")) << rest;
            EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "one line for the host";
            if (added.empty()) added = rest;
            EXPECT_EQ(rest, added) << "recorded once";
        });
}

}  // namespace
