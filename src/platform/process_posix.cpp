#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform {

namespace {

// The spawn attributes and file actions of one detached child, released
// whatever happens.
class SpawnSetup {
public:
    explicit SpawnSetup(const std::filesystem::path& cwd) {
        posix_spawn_file_actions_init(&actions_);
        for (int fd = 0; fd <= 2; ++fd)
            posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        // Nothing else of ours: descriptors opened without close-on-exec (the
        // HTTP listener among them) would otherwise live on in a child that
        // outlives this process, and keep its port taken.
        posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions_, cwd.c_str());
        posix_spawnattr_init(&attr_);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attr() const { return &attr_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

// The child outlives nothing of ours; this thread only keeps it from
// lingering as a zombie once it ends. Without a thread to spare the child
// still runs, and stays a zombie after its end until this process exits.
void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        }).detach();
    } catch (const std::system_error&) {}
}

// Starts `argv` detached; 0, or the error number of the failure.
int start_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd, bool search_path) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    SpawnSetup setup(cwd);
    pid_t pid = 0;
    int rc = search_path ? posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ)
                         : posix_spawn(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
    if (rc != 0) return rc;
    reap_in_background(pid);
    return 0;
}

}  // namespace

bool spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    return start_detached(argv, {}, true) == 0;
}

bool open_url(const std::string& url) {
    return spawn_detached({"xdg-open", url});
}

bool open_folder(const std::filesystem::path& folder) {
    return spawn_detached({"xdg-open", folder.string()});
}

std::filesystem::path start_script_for(const std::filesystem::path& script) {
    return std::filesystem::path(script).replace_extension(".sh");
}

void launch_start_script(const std::filesystem::path& script, const std::filesystem::path& cwd) {
    // The shell would start and then fail on its own, unseen: a missing
    // script is said here.
    struct stat st {};
    if (::stat(script.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), script.string());
    if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), script.string());
    // The script as an argument of the shell, never as a command line: its
    // path may hold anything a folder name can. Absolute, since the child
    // changes its directory before the shell opens it (and so that no name
    // reads as an option of the shell).
    const std::string file = std::filesystem::absolute(script).string();
    if (int rc = start_detached({"/bin/sh", file}, cwd, false); rc != 0)
        throw std::system_error(rc, std::generic_category(), "/bin/sh " + file);
}

}  // namespace platform
