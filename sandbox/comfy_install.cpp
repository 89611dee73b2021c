/*
 * Lays out a demo installation under one root folder: empty model files for both engines, then
 * shell and PowerShell start scripts. Model files and scripts go through the same create-if-absent
 * writer, so a second run adds only what is missing. A write that fails part way throws and leaves
 * the files made so far in place.
 */
#include "sandbox/comfy_install.h"

#include "sandbox/comfy_graph.h"

#include <fstream>

namespace sandbox {

namespace fs = std::filesystem;

namespace {

// Writes `content` to `path` unless something is there already: the folder
// may be a real installation, whose files are not ours to replace.
void create_if_missing(const fs::path& path, std::string_view content, bool executable) {
    fs::create_directories(path.parent_path());
    // symlink_status does not follow links, so a dangling symlink counts as present; following it
    // would report nothing there, and the write would go through the link.
    if (fs::exists(fs::symlink_status(path))) return;
    {
        std::ofstream out(path, std::ios::binary);
        out << content;
        // A stream that failed to open stays failed, so this one test also catches an open error
        // when the content is empty.
        if (!out.flush()) throw fs::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
    }
    if (executable)
        fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add);
}

constexpr std::string_view SH_SCRIPT =
    "#!/bin/sh\n"
    "# The sandbox's start script: this engine's ComfyUI stand-in already runs\n"
    "# inside tavrel-sandbox, so there is nothing to start.\n"
    "echo \"tavrel-sandbox: the engine is already running\"\n"
    "exit 0\n";

constexpr std::string_view PS1_SCRIPT =
    "# The sandbox's start script: this engine's ComfyUI stand-in already runs\n"
    "# inside tavrel-sandbox, so there is nothing to start.\n"
    "Write-Output \"tavrel-sandbox: the engine is already running\"\n"
    "exit 0\n";

}  // namespace

fs::path comfy_model_root(const fs::path& root, std::string_view engine) {
    if (engine_kind(engine) == "qwen") return root / "runtime" / "qwen-image-2.1" / "ComfyUI" / "models";
    return root / "ComfyUI" / "models";
}

void prepare_comfy_install(const fs::path& root) {
    for (std::string_view engine : {"qwen", "tamsel"}) {
        const fs::path models = comfy_model_root(root, engine);
        for (const auto& file : default_model_files(engine)) create_if_missing(models / file, "", false);
    }
    for (std::string_view name : {"start-qwen", "start-comfyui"}) {
        create_if_missing(root / "scripts" / (std::string(name) + ".sh"), SH_SCRIPT, true);
        create_if_missing(root / "scripts" / (std::string(name) + ".ps1"), PS1_SCRIPT, false);
    }
}

}  // namespace sandbox
