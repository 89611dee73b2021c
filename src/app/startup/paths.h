// Where the program reads and writes: the installation root, the resource
// directory and every path derived from them. Built once at load; read-only.
#pragma once

#include <filesystem>

namespace app {

struct Paths {
    std::filesystem::path root;               // ROOT: holds the executable; data/ lives below it
    std::filesystem::path res_dir;            // RES_DIR: web/ and config/ as shipped
    std::filesystem::path web_dir;            // WEB_DIR
    std::filesystem::path config_dir;         // CONFIG_DIR
    std::filesystem::path data_dir;           // DATA_DIR
    std::filesystem::path upload_dir;         // UPLOAD_DIR
    std::filesystem::path output_dir;         // OUTPUT_DIR
    std::filesystem::path history_file;       // HISTORY_FILE
    std::filesystem::path state_file;         // the account client's state file
    std::filesystem::path desktop_log;        // console output of the windowed build
    std::filesystem::path user_local_config;  // ROOT/config/local_model.json
};

// The resource directory for an installation root: the root itself when it
// holds web/ (a development or build tree), else its "resources" directory
// (the installed layout).
std::filesystem::path find_res_dir(const std::filesystem::path& root);

// Every path for `root` (made absolute) and `res_dir` (found when empty).
Paths make_paths(const std::filesystem::path& root, const std::filesystem::path& res_dir = {});

// Creates UPLOAD_DIR and OUTPUT_DIR with their parents; throws
// core::ConfigError naming the directory when that is impossible.
void create_data_dirs(const Paths& paths);

// ROOT/config/local_model.json when that file exists, else the shipped one.
std::filesystem::path local_config_path(const Paths& paths);

}  // namespace app
