/*
 * Derives every location from two directories: written data goes below the root, while web and
 * config come from the resource directory. With root /opt/x and only /opt/x/resources/web present,
 * config is /opt/x/resources/config and data is /opt/x/data.
 */
#include "app/startup/paths.h"

#include "core/config_file.h"

namespace app {

namespace fs = std::filesystem;

// The root wins when both places hold web. A failed check counts as absent, and the root is the
// fallback.
fs::path find_res_dir(const fs::path& root) {
    std::error_code ec;
    if (fs::is_directory(root / "web", ec)) return root;
    if (fs::is_directory(root / "resources" / "web", ec)) return root / "resources";
    return root;
}

Paths make_paths(const fs::path& root_in, const fs::path& res_in) {
    Paths p;
    p.root = fs::absolute(root_in).lexically_normal();
    if (!p.root.has_filename()) p.root = p.root.parent_path();  // "/opt/x/" names "/opt/x"
    p.res_dir = res_in.empty() ? find_res_dir(p.root) : fs::absolute(res_in).lexically_normal();
    p.web_dir = p.res_dir / "web";
    p.config_dir = p.res_dir / "config";
    p.data_dir = p.root / "data";
    p.upload_dir = p.data_dir / "uploads";
    p.output_dir = p.data_dir / "outputs";
    p.history_file = p.data_dir / "history.jsonl";
    p.state_file = p.data_dir / "tavrel_state.json";
    p.desktop_log = p.data_dir / "desktop.log";
    p.user_local_config = p.root / "config" / "local_model.json";
    return p;
}

// Also brings data/ into being, where the history and state files lie.
void create_data_dirs(const Paths& p) {
    for (const auto& dir : {p.upload_dir, p.output_dir}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec || !fs::is_directory(dir))
            throw core::ConfigError(dir.string() + ": 无法创建目录（" + ec.message() + "）");
    }
}

// A user's file replaces the shipped one whole; the two are not merged here.
fs::path local_config_path(const Paths& p) {
    std::error_code ec;
    if (fs::exists(p.user_local_config, ec)) return p.user_local_config;
    return p.config_dir / "local_model.json";
}

}  // namespace app
