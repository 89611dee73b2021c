// The node graphs the ComfyUI stand-in is sent (its "prompts"): the check it
// makes before queueing one, as ComfyUI validates a prompt (node types the
// engine knows, required inputs, links to existing nodes of the right output
// type, integers and numbers in range, model files and input images that
// exist, one SaveImage), and what it draws the result from. Pure functions;
// any thread.
#pragma once

#include "sandbox/png_image.h"  // ImageSize

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

// "qwen" for "qwen"; "tamsel" for any other engine id, as the workbench treats them.
std::string_view engine_kind(std::string_view engine);

// The model files an engine's ComfyUI has, relative to its models folder
// ("diffusion_models/…", "text_encoders/…", "vae/…").
std::vector<std::string> default_model_files(std::string_view engine);

struct GraphContext {
    std::string engine = "qwen";           // which deployment's extra node types exist
    std::vector<std::string> model_files;  // relative to the models folder, as default_model_files gives
    std::function<bool(const std::string&)> has_input_image;  // a LoadImage name that was uploaded
    int max_side = 4096;                                      // the largest width or height it renders
    int max_batch = 4;                                        // the most images one graph may ask for
};

struct GraphCheck {
    // Not good: `error` is the prompt's error object ({"type", "message",
    // "details", "extra_info"}), and `node_errors` names the faulty nodes
    // ({"ID": {"errors": [...], "dependent_outputs": [...], "class_type": T}}).
    // An error of the whole prompt (no output node) has empty node_errors.
    std::optional<boost::json::object> error;
    boost::json::object node_errors;

    // Good: what the stand-in renders.
    std::string output_node;                     // the SaveImage node's id
    std::string filename_prefix;                 // as the SaveImage node names it
    std::string prompt_text;                     // the positive prompt the sampler is given; "" when none
    std::optional<ImageSize> latent_size;        // an EmptyLatentImage's width and height
    std::optional<std::string> reference_image;  // a LoadImage's file name
    int batch = 1;

    bool ok() const { return !error; }
};

// Checks the `prompt` member of a queue request.
GraphCheck check_graph(const boost::json::value& prompt, const GraphContext& context);

}  // namespace sandbox
