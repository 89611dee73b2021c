/*
 * Builds the JSON graph that ComfyUI runs for one image: an object of numbered nodes whose inputs
 * are plain values or links to another node's output. build_workflow picks one of three builders
 * from the engine id and from whether a reference image is named. Each builder follows the same
 * path: load the models, encode the prompts, sample a latent, decode it and save the picture.
 * Nodes find each other by id text alone, so renumbering one means changing each link to it.
 */
#include "local_engine/workflows.h"

#include "local_engine/engines.h"

#include <boost/json/array.hpp>

#include <algorithm>

namespace local_engine {

namespace json = boost::json;

namespace {

// A node's input taken from output `index` of node `id`.
json::array link(const char* id, std::int64_t index) {
    // link("4", 1) gives ["4", 1], which ComfyUI reads as a connection; a bare number or string in
    // its place would be a literal value.
    return json::array{id, index};
}

json::object node(const char* class_type, json::object inputs) {
    json::object n;
    n["class_type"] = class_type;
    n["inputs"] = std::move(inputs);
    return n;
}

// The loader's name of a model file: its last path component.
std::string_view file_name(std::string_view relative) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name comes back;
    // "a/b.x" gives "b.x".
    return relative.substr(relative.rfind('/') + 1);
}

// A null ref_name means text-to-image. The tests on it below must agree, or a link would name a
// node (5 or 10) that is not in the graph.
json::object qwen_graph(const LocalSettings& cfg, std::string_view prompt, int width, int height, std::int64_t seed,
                        const std::string* ref_name, std::string_view negative) {
    // The resolution is the longer edge, so 1024 x 768 gives 1024. With a reference, node 5 is
    // left out and this is the only way the requested size reaches the graph.
    json::object encode{
        {"clip", link("2", 0)},
        {"prompt", prompt},
        {"negative_prompt", negative},
        {"resolution", std::max(width, height)},
    };
    if (ref_name) {
        encode["vae"] = link("3", 0);
        encode["images.image_1"] = link("10", 0);
    }
    json::object g;
    // The index into QWEN_FILES decides which loader gets which file: 0 the diffusion model, 1 the
    // text encoder, 2 the VAE.
    g["1"] = node("UNETLoader", {{"unet_name", file_name(QWEN_FILES[0])}, {"weight_dtype", "default"}});
    g["2"] =
        node("CLIPLoader", {{"clip_name", file_name(QWEN_FILES[1])}, {"type", "qwen_image"}, {"device", "default"}});
    g["3"] = node("VAELoader", {{"vae_name", file_name(QWEN_FILES[2])}});
    g["4"] = node("TextEncodeQwenImage21", std::move(encode));
    // With a reference the encoder's third output is the latent to sample.
    if (!ref_name) g["5"] = node("EmptyLatentImage", {{"width", width}, {"height", height}, {"batch_size", 1}});
    g["6"] = node("QwenImage21Cache", {{"model", link("1", 0)}, {"device", "auto"}, {"dtype", "default"}});
    // Sampling uses the model as it leaves node 6, not the loader's. Outputs 0 and 1 of the
    // encoder are the positive and negative conditioning.
    g["7"] = node("KSampler", {
                                  {"model", link("6", 0)},
                                  {"positive", link("4", 0)},
                                  {"negative", link("4", 1)},
                                  {"latent_image", ref_name ? link("4", 2) : link("5", 0)},
                                  {"seed", seed},
                                  {"steps", cfg.qwen.steps},
                                  {"cfg", cfg.qwen.cfg},
                                  {"sampler_name", "euler"},
                                  {"scheduler", "simple"},
                                  {"denoise", 1},
                              });
    g["8"] = node("VAEDecode", {{"samples", link("7", 0)}, {"vae", link("3", 0)}});
    g["9"] = node("SaveImage", {{"images", link("8", 0)}, {"filename_prefix", "Tavrel/Local"}});
    if (ref_name) g["10"] = node("LoadImage", {{"image", *ref_name}});
    return g;
}

// Unlike in the qwen graph, the reference reaches the sampler only through the encoder's
// conditioning: the latent is an empty one of the requested width and height, so the output size
// follows the request.
json::object tamsel_edit_graph(const LocalSettings& cfg, std::string_view prompt, int width, int height,
                               std::int64_t seed, const std::string& ref_name, std::string_view negative) {
    json::object g;
    g["1"] = node("LoadImage", {{"image", ref_name}});
    g["2"] = node("UNETLoader", {{"unet_name", file_name(TAMSEL_FILES[1])}, {"weight_dtype", "default"}});
    g["3"] = node("CLIPLoader", {{"clip_name", file_name(TAMSEL_FILES[2])}, {"type", "tamsel"}, {"device", "default"}});
    g["4"] = node("VAELoader", {{"vae_name", file_name(TAMSEL_FILES[3])}});
    g["5"] = node("TextEncodeTamselEdit", {
                                              {"prompt", prompt},
                                              {"negative_prompt", negative},
                                              {"clip", link("3", 0)},
                                              {"vae", link("4", 0)},
                                              {"images.image_1", link("1", 0)},
                                          });
    g["6"] = node("EmptyLatentImage", {{"width", width}, {"height", height}, {"batch_size", 1}});
    g["7"] = node("ModelSamplingAuraFlow", {{"shift", 3.16}, {"model", link("2", 0)}});
    g["8"] = node("KSamplerSelect", {{"sampler_name", "dpmpp_2m"}});
    // The step count goes in here, because SamplerCustom takes a ready list of sigmas rather than
    // a number of steps; cfg goes to node 10.
    g["9"] = node("BasicScheduler", {
                                        {"scheduler", "simple"},
                                        {"steps", cfg.tamsel_edit.steps},
                                        {"denoise", 1.0},
                                        {"model", link("7", 0)},
                                    });
    // The sampler takes the loader's model; only the scheduler takes the shifted one.
    g["10"] = node("SamplerCustom", {
                                        {"add_noise", true},
                                        {"noise_seed", seed},
                                        {"cfg", cfg.tamsel_edit.cfg},
                                        {"model", link("2", 0)},
                                        {"positive", link("5", 0)},
                                        {"negative", link("5", 1)},
                                        {"sampler", link("8", 0)},
                                        {"sigmas", link("9", 0)},
                                        {"latent_image", link("6", 0)},
                                    });
    g["11"] = node("VAEDecode", {{"samples", link("10", 0)}, {"vae", link("4", 0)}});
    g["12"] = node("SaveImage", {{"filename_prefix", "Tavrel/LocalEdit"}, {"images", link("11", 0)}});
    return g;
}

json::object tamsel_turbo_graph(const LocalSettings& cfg, std::string_view prompt, int width, int height,
                                std::int64_t seed, std::string_view negative) {
    json::object g;
    // Turbo and edit differ in the diffusion model, TAMSEL_FILES[0] here and [1] there, and share
    // the other two files.
    g["1"] = node("UNETLoader", {{"unet_name", file_name(TAMSEL_FILES[0])}, {"weight_dtype", "default"}});
    g["2"] = node("CLIPLoader", {{"clip_name", file_name(TAMSEL_FILES[2])}, {"type", "tamsel"}, {"device", "default"}});
    g["3"] = node("VAELoader", {{"vae_name", file_name(TAMSEL_FILES[3])}});
    g["4"] = node("CLIPTextEncode", {{"text", prompt}, {"clip", link("2", 0)}});
    // Added even when the negative text is empty, since the sampler's negative input links to this
    // node.
    g["5"] = node("CLIPTextEncode", {{"text", negative}, {"clip", link("2", 0)}});
    g["6"] = node("EmptyLatentImage", {{"width", width}, {"height", height}, {"batch_size", 1}});
    g["7"] = node("KSampler", {
                                  {"seed", seed},
                                  {"steps", cfg.tamsel_turbo.steps},
                                  {"cfg", cfg.tamsel_turbo.cfg},
                                  {"sampler_name", "lcm"},
                                  {"scheduler", "sgm_uniform"},
                                  {"denoise", 1.0},
                                  {"model", link("1", 0)},
                                  {"positive", link("4", 0)},
                                  {"negative", link("5", 0)},
                                  {"latent_image", link("6", 0)},
                              });
    g["8"] = node("VAEDecode", {{"samples", link("7", 0)}, {"vae", link("3", 0)}});
    g["9"] = node("SaveImage", {{"filename_prefix", "Tavrel/Local"}, {"images", link("8", 0)}});
    return g;
}

}  // namespace

json::object build_workflow(const LocalSettings& cfg, std::string_view engine, std::string_view prompt, int width,
                            int height, std::int64_t seed, const std::optional<std::string>& ref_name,
                            std::string_view negative) {
    // An empty name counts as no reference. The pointer refers to the caller's string, and the
    // graph holds its own copy of the text.
    const std::string* ref = ref_name && !ref_name->empty() ? &*ref_name : nullptr;
    // The match is exact: any other text, "auto" included, goes on to the tamsel graphs, so the
    // caller must settle the engine first.
    if (engine == "qwen") return qwen_graph(cfg, prompt, width, height, seed, ref, negative);
    if (ref) return tamsel_edit_graph(cfg, prompt, width, height, seed, *ref, negative);
    return tamsel_turbo_graph(cfg, prompt, width, height, seed, negative);
}

}  // namespace local_engine
