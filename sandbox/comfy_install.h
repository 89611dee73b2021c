// A local engines' installation folder as the workbench looks for one, laid
// out for the demo: both engines' model files (empty) under their models
// folders, and start scripts that only say the stand-ins already run.
// Nothing that exists is touched. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace sandbox {

// `root`/runtime/qwen-image-2.1/ComfyUI/models for "qwen", `root`/ComfyUI/models for any other engine.
std::filesystem::path comfy_model_root(const std::filesystem::path& root, std::string_view engine);

// Creates the folders, the empty model files and the start scripts
// (scripts/start-qwen.sh and start-comfyui.sh, and the .ps1 files of the same
// names) that are missing; files already there are left as they are. Throws
// std::filesystem::filesystem_error when the folder cannot be written.
void prepare_comfy_install(const std::filesystem::path& root);

}  // namespace sandbox
