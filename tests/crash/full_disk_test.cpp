// data/ on a full file system (a small tmpfs mounted by the test, filled to
// the last byte): uploads, results, tags, history and the state file fail
// with a clear message, nothing half-written is left, and the service keeps
// answering over HTTP. Needs root, as the test machines run.
#include "../app/routes/workbench_fixture.h"

#include "app/store/image_store.h"
#include "codec/png_chunks.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing_support::read_file;
using workbench_test::parsed;

// A tmpfs of `kib` KiB over `dir` for as long as it lives.
class Tmpfs {
public:
    Tmpfs(fs::path dir, int kib) : dir_(std::move(dir)) {
        fs::create_directories(dir_);
        const std::string options = "size=" + std::to_string(kib) + "k";
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0)
            ADD_FAILURE() << "mount tmpfs on " << dir_ << ": " << std::strerror(errno);
        else mounted_ = true;
    }
    ~Tmpfs() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

    bool mounted() const { return mounted_; }

    // Takes every free byte; `free_all` gives them back.
    void fill() {
        const fs::path filler = dir_ / ".filler";
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        for (std::size_t chunk : {4096, 512, 1}) {
            while (::write(fd, block.data(), chunk) > 0) {}
        }
        ::close(fd);
    }
    void free_all() { fs::remove(dir_ / ".filler"); }

private:
    fs::path dir_;
    bool mounted_ = false;
};

// Every file below `dir` but the filler and the gallery's index, by path
// relative to `dir`, with its content. The index (gallery.sqlite and its
// -wal and -shm) is opened by a thread of its own at any moment of the
// start, keeps read marks in its -shm while it reads, and is built again
// from the history file whenever it is lost; what is checked here are the
// records and the images.
std::map<std::string, std::string> files_below(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename() != ".filler" &&
            !e.path().filename().string().starts_with("gallery.sqlite"))
            out[fs::relative(e.path(), dir).string()] = read_file(e.path());
    return out;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class FullDisk : public workbench_test::WorkbenchRoutes {
protected:
    // The service as usual, then its data folder moved onto a tmpfs of
    // `kib` KiB with the files it held (the state file of the log-in, and
    // `history` as the history file).
    void start_on_tmpfs(int kib, const std::string& history) {
        start();
        if (HasFatalFailure()) return;
        const app::Paths& paths = svc_->service().paths;
        data_ = paths.data_dir;
        const std::string state = read_file(paths.state_file);
        ASSERT_FALSE(state.empty()) << "the log-in wrote the state file";
        data_fs_ = std::make_unique<Tmpfs>(data_, kib);
        ASSERT_TRUE(data_fs_->mounted());
        fs::create_directories(paths.upload_dir);
        fs::create_directories(paths.output_dir);
        std::ofstream(paths.state_file, std::ios::binary) << state;
        if (!history.empty()) std::ofstream(paths.history_file, std::ios::binary) << history;
    }

    std::string upload(const std::string& prompt) {
        auto r =
            post("/api/upload", json::object{{"images", json::array{workbench_test::png_data_uri(prompt, {64, 48})}}});
        return std::to_string(r.status) + " " + r.body;
    }

    json::object generated() {
        std::string id = generate(json::object{{"prompt", "一只猫"}, {"count", 2}});
        return id.empty() ? json::object() : job_ended(id);
    }

    fs::path data_;
    std::unique_ptr<Tmpfs> data_fs_;
};

const std::string OLD_LINE = R"({"time": "2026-12-18 12:00:00", "job": "old", "results": []})"
                             "\n";

TEST_F(FullDisk, EveryWriteFailsClearlyAndLeavesNothingBehind) {
    start_on_tmpfs(256, OLD_LINE);
    ASSERT_FALSE(HasFatalFailure());
    data_fs_->fill();
    const auto before = files_below(data_);

    // An upload: a clear answer, and no file of it.
    std::string up = upload("ref");
    EXPECT_TRUE(up.starts_with("500 ")) << up;
    EXPECT_TRUE(has(up, "无法写入") && has(up, std::strerror(ENOSPC))) << up;

    // A job: its images cannot be stored, it ends in error saying why.
    json::object job = generated();
    EXPECT_EQ(job.at("status"), "error") << json::serialize(job);
    EXPECT_TRUE(has(json::serialize(job), "无法写入")) << json::serialize(job);

    // A log-in that must rewrite the state file: refused with the reason.
    auto r = post(
        "/api/tvl/login",
        core::to_json(json::object{{"email", workbench_test::OTHER}, {"password", "pw"}, {"remember", false}}), "");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_TRUE(has(r.body, "无法写入") && has(r.body, "tavrel_state.json") && has(r.body, std::strerror(ENOSPC)))
        << r.body;

    // Nothing written, nothing half-written, no temporary file.
    EXPECT_EQ(files_below(data_), before);

    // The service still answers, history and gallery included.
    auto h = get("/api/history");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(parsed(h).at("items").as_array().size(), 1u) << h.body;
    auto g = get("/api/gallery");
    EXPECT_EQ(g.status, 200) << g.body;
    EXPECT_EQ(parsed(g).at("total"), 1) << g.body;
    EXPECT_EQ(get("/api/jobs").status, 200);

    // Room again: everything works as before.
    data_fs_->free_all();
    up = upload("ref");
    EXPECT_TRUE(up.starts_with("200 ")) << up;
    job = generated();
    EXPECT_EQ(job.at("status"), "done") << json::serialize(job);
    EXPECT_EQ(parsed(get("/api/history")).at("items").as_array().size(), 2u);
    // The gallery shows the new record, from its index or, if the full disk
    // made the index give up, from the history file.
    EXPECT_TRUE(testing_support::eventually([&] { return parsed(get("/api/gallery")).at("total") == 2; }));
}

TEST_F(FullDisk, AHistoryLineThatDoesNotFitIsNotWrittenAtAll) {
    // The old history fills most of a page; the outputs have room of their
    // own, so the job gets as far as its history line, of which only the
    // first bytes would still fit.
    const std::string old = R"({"job": "old", "pad": ")" + std::string(3900, 'x') + "\"}\n";
    start_on_tmpfs(256, old);
    ASSERT_FALSE(HasFatalFailure());
    Tmpfs outputs(svc_->service().paths.output_dir, 4096);
    ASSERT_TRUE(outputs.mounted());
    data_fs_->fill();

    json::object job = generated();
    EXPECT_EQ(job.at("status"), "error") << json::serialize(job);
    EXPECT_TRUE(has(json::serialize(job), std::string("无法写入历史记录：") + std::strerror(ENOSPC)))
        << json::serialize(job);
    const std::string history = read_file(svc_->service().paths.history_file);
    EXPECT_TRUE(history == old) << "no piece of the new line: " << history.size() << " bytes, ending in "
                                << history.substr(history.size() - std::min<std::size_t>(history.size(), 80));

    // The next line after room came back is whole and readable.
    data_fs_->free_all();
    job = generated();
    EXPECT_EQ(job.at("status"), "done") << json::serialize(job);
    auto items = parsed(get("/api/history")).at("items").as_array();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].at("job"), "old");
}

TEST_F(FullDisk, TaggingOnAFullDiskKeepsTheImageAsItWas) {
    start_on_tmpfs(256, "");
    ASSERT_FALSE(HasFatalFailure());
    app::ImageStore& store = svc_->service().store;
    const app::ImageRecord rec = store.save_generated(core::base64_encode(sandbox::draw_png("cat", {200, 100})));
    const fs::path file = store.resolve_local(rec.id);
    const std::string stored = read_file(file);
    data_fs_->fill();
    const auto before = files_below(data_);

    store.tag_png(file, "a long prompt " + std::string(1000, 'p'), "Lumaro", "");
    EXPECT_EQ(read_file(file), stored);
    EXPECT_EQ(files_below(data_), before) << "no temporary file";

    data_fs_->free_all();
    store.tag_png(file, "cat", "Lumaro", "");
    EXPECT_TRUE(has(read_file(file), "Prompt")) << "tagged once there is room";
    EXPECT_TRUE(codec::retag_png(read_file(file), {}));
}

}  // namespace
