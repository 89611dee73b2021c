/*
 * Checks a ComfyUI prompt graph against a built-in table of node types and reports either what the
 * graph would draw or what is wrong with each node. check_graph hands the graph to a Checker,
 * whose run goes over each node's inputs, refuses extra SaveImage nodes and looks for cycles.
 * Errors gather by node id in errors_ and the checks carry on past them, so one reply can name
 * many faults. Only a graph without errors reaches describe, which relies on that to read inputs
 * without checking again.
 */
#include "sandbox/comfy_graph.h"

#include "core/json.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace sandbox {

namespace json = boost::json;

namespace {

constexpr double NO_LIMIT = std::numeric_limits<double>::infinity();

enum class Kind {
    link,         // a link to another node's output of `type`
    integer,      // a JSON integer
    number,       // a JSON number, with or without a fraction
    text,         // a JSON string
    boolean,      // true or false
    model_file,   // a file of the models folder `type`
    input_image,  // an uploaded image
};

// fixed uses InputSpec::max; side and batch ignore it and take max_side or max_batch from the
// GraphContext at check time.
enum class Bound { fixed, side, batch };  // where an integer's upper limit comes from

struct InputSpec {
    std::string_view name;
    Kind kind;
    std::string_view type = {};  // link: the output type taken; model_file: the folder
    // False: a missing or null input passes; one that is present is still checked in full.
    bool required = true;
    double min = -NO_LIMIT;
    double max = NO_LIMIT;
    Bound bound = Bound::fixed;
};

// What a node class accepts and gives. The position in outputs is the index that a link names, so
// the order matters: in LoadImage 0 is IMAGE and 1 is MASK.
struct NodeSpec {
    std::string_view class_type;
    std::string_view engine;  // "": both deployments have it
    std::vector<InputSpec> inputs;
    std::vector<std::string_view> outputs;
};

InputSpec link(std::string_view name, std::string_view type, bool required = true) {
    return {name, Kind::link, type, required};
}
InputSpec text(std::string_view name, bool required = true) {
    return {name, Kind::text, {}, required};
}
// The limits are inclusive. A max of 0 beside Bound::side or Bound::batch is only there to reach
// the last argument and is not compared with.
InputSpec integer(std::string_view name, double min, double max = NO_LIMIT, Bound bound = Bound::fixed) {
    return {name, Kind::integer, {}, true, min, max, bound};
}
InputSpec number(std::string_view name, double min, double max) {
    return {name, Kind::number, {}, true, min, max};
}

// The node types the engines' graphs use, with the inputs each requires and
// the outputs it gives, in output order.
const std::vector<NodeSpec>& node_specs() {
    // Built once and kept for the life of the process, so the NodeSpec pointers that spec_of
    // returns stay good.
    static const std::vector<NodeSpec> specs = {
        {"UNETLoader", "", {{"unet_name", Kind::model_file, "diffusion_models"}, text("weight_dtype")}, {"MODEL"}},
        {"CLIPLoader",
         "",
         {{"clip_name", Kind::model_file, "text_encoders"}, text("type"), text("device", false)},
         {"CLIP"}},
        {"VAELoader", "", {{"vae_name", Kind::model_file, "vae"}}, {"VAE"}},
        {"LoadImage", "", {{"image", Kind::input_image}}, {"IMAGE", "MASK"}},
        {"EmptyLatentImage",
         "",
         {integer("width", 16, 0, Bound::side), integer("height", 16, 0, Bound::side),
          integer("batch_size", 1, 0, Bound::batch)},
         {"LATENT"}},
        {"CLIPTextEncode", "", {text("text"), link("clip", "CLIP")}, {"CONDITIONING"}},
        {"KSampler",
         "",
         {link("model", "MODEL"), integer("seed", 0), integer("steps", 1, 10000), number("cfg", 0, 100),
          text("sampler_name"), text("scheduler"), link("positive", "CONDITIONING"), link("negative", "CONDITIONING"),
          link("latent_image", "LATENT"), number("denoise", 0, 1)},
         {"LATENT"}},
        {"KSamplerSelect", "", {text("sampler_name")}, {"SAMPLER"}},
        {"BasicScheduler",
         "",
         {link("model", "MODEL"), text("scheduler"), integer("steps", 1, 10000), number("denoise", 0, 1)},
         {"SIGMAS"}},
        {"SamplerCustom",
         "",
         {link("model", "MODEL"),
          {"add_noise", Kind::boolean},
          integer("noise_seed", 0),
          number("cfg", 0, 100),
          link("positive", "CONDITIONING"),
          link("negative", "CONDITIONING"),
          link("sampler", "SAMPLER"),
          link("sigmas", "SIGMAS"),
          link("latent_image", "LATENT")},
         {"LATENT", "LATENT"}},
        {"ModelSamplingAuraFlow", "", {link("model", "MODEL"), number("shift", 0, 100)}, {"MODEL"}},
        {"VAEDecode", "", {link("samples", "LATENT"), link("vae", "VAE")}, {"IMAGE"}},
        {"SaveImage", "", {link("images", "IMAGE"), text("filename_prefix")}, {}},
        // The qwen deployment's own nodes.
        {"TextEncodeQwenImage21",
         "qwen",
         {link("clip", "CLIP"), text("prompt"), text("negative_prompt"), integer("resolution", 16, 16384),
          link("vae", "VAE", false), link("images.image_1", "IMAGE", false)},
         {"CONDITIONING", "CONDITIONING", "LATENT"}},
        {"QwenImage21Cache", "qwen", {link("model", "MODEL"), text("device"), text("dtype")}, {"MODEL"}},
        // The tamsel deployment's own node.
        {"TextEncodeTamselEdit",
         "tamsel",
         {text("prompt"), text("negative_prompt"), link("clip", "CLIP"), link("vae", "VAE"),
          link("images.image_1", "IMAGE", false)},
         {"CONDITIONING", "CONDITIONING"}},
    };
    return specs;
}

// A node that belongs to the other deployment is not found, just like an unknown class:
// "QwenImage21Cache" gives null for "tamsel". The engine must already be one of the two names
// engine_kind gives.
const NodeSpec* spec_of(std::string_view class_type, std::string_view engine) {
    for (const auto& s : node_specs())
        if (s.class_type == class_type && (s.engine.empty() || s.engine == engine)) return &s;
    return nullptr;
}

// The type name a literal input has when something links into it.
std::string_view literal_type(Kind k) {
    // No node in the table outputs any of these names, so a link into a literal input ends as an
    // error in check_input; describe relies on that.
    switch (k) {
    case Kind::integer: return "INT";
    case Kind::number: return "FLOAT";
    case Kind::text: return "STRING";
    case Kind::boolean: return "BOOLEAN";
    case Kind::model_file:
    case Kind::input_image: return "COMBO";
    case Kind::link: break;
    }
    return {};
}

// The common shape of an error, used both for the whole prompt and for a single node.
json::object problem(std::string_view type, std::string_view message, std::string details, json::object extra = {}) {
    return {{"type", type}, {"message", message}, {"details", std::move(details)}, {"extra_info", std::move(extra)}};
}

// Adds the input's name, and the value received where there is one to show; a missing input and a
// type mismatch leave it out.
json::object input_problem(std::string_view type, std::string_view message, std::string details, std::string_view input,
                           const json::value* received = nullptr) {
    json::object extra{{"input_name", input}};
    if (received) extra["received_value"] = *received;
    return problem(type, message, std::move(details), std::move(extra));
}

std::string format_limit(double v) {
    if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    return core::to_json(json::value(v));
}

// A link is [source node id, output index]; nothing when `v` is not of that form.
struct Link {
    std::string node;
    std::size_t output = 0;
};
std::optional<Link> as_link(const json::value& v) {
    if (!v.is_array()) return std::nullopt;
    const json::array& a = v.get_array();
    if (a.size() != 2 || !a[0].is_string()) return std::nullopt;
    if (a[1].is_uint64()) return Link{std::string(a[0].get_string()), static_cast<std::size_t>(a[1].get_uint64())};
    if (a[1].is_int64() && a[1].get_int64() >= 0)
        return Link{std::string(a[0].get_string()), static_cast<std::size_t>(a[1].get_int64())};
    return std::nullopt;
}

// Checks one graph, once: run moves the gathered errors out. It keeps references, so the graph and
// the context must outlive it.
class Checker {
public:
    Checker(const json::object& graph, const GraphContext& context) : graph_(graph), context_(context) {}

    GraphCheck run();

private:
    void check_node(const std::string& id, const json::value& node);
    void check_input(const std::string& id, const InputSpec& in, const json::value& v);
    void check_literal(const std::string& id, const InputSpec& in, const json::value& v);
    void check_cycles();
    void add(const std::string& id, json::object error);
    std::set<std::string> ancestors(const std::string& id) const;
    std::string class_of(const std::string& id) const;
    const json::object* inputs_of(const std::string& id) const;
    void describe(GraphCheck& out) const;

    const json::object& graph_;
    const GraphContext& context_;
    std::map<std::string, json::array> errors_;  // by node id
    std::vector<std::string> outputs_;           // SaveImage node ids, in graph order
};

void Checker::add(const std::string& id, json::object error) {
    errors_[id].push_back(std::move(error));
}

// Gives an empty string for a node that is missing or no object, which spec_of then does not find.
std::string Checker::class_of(const std::string& id) const {
    const json::value* node = graph_.if_contains(id);
    if (!node || !node->is_object()) return {};
    return core::json_string(node->get_object(), "class_type");
}

const json::object* Checker::inputs_of(const std::string& id) const {
    const json::value* node = graph_.if_contains(id);
    if (!node || !node->is_object()) return nullptr;
    return core::object_member(node->get_object(), "inputs");
}

void Checker::check_node(const std::string& id, const json::value& node) {
    if (!node.is_object()) {
        add(id, problem("invalid_node", "Node is not an object", "Node ID '#" + id + "'"));
        return;
    }
    const json::object& n = node.get_object();
    const json::string* class_type = core::string_member(n, "class_type");
    if (!class_type) {
        add(id, problem("missing_node_type", "Node is missing the class_type property.", "Node ID '#" + id + "'"));
        return;
    }
    const NodeSpec* spec = spec_of(*class_type, engine_kind(context_.engine));
    if (!spec) {
        add(id, problem("missing_node_type",
                        "Node '" + std::string(*class_type) + "' not found. The custom node may not be installed.",
                        "Node ID '#" + id + "'"));
        return;
    }
    // Noted before the inputs are looked at, so a SaveImage with broken inputs is still listed
    // among the dependent outputs and still counts towards duplicates.
    if (spec->class_type == "SaveImage") outputs_.push_back(id);
    const json::object* inputs = core::object_member(n, "inputs");
    if (!inputs) {
        add(id, problem("invalid_inputs", "Node has no inputs object", "Node ID '#" + id + "'"));
        return;
    }
    // The walk goes over the spec, not the graph, so an input the spec does not name is passed
    // over without an error.
    for (const auto& in : spec->inputs) {
        const json::value* v = inputs->if_contains(in.name);
        if (!v || v->is_null()) {
            if (in.required)
                add(id, input_problem("required_input_missing", "Required input is missing", std::string(in.name),
                                      in.name));
            continue;
        }
        check_input(id, in, *v);
    }
}

void Checker::check_input(const std::string& id, const InputSpec& in, const json::value& v) {
    const std::string name(in.name);
    // No literal kind accepts an array, so an array is read as a link whatever the input expects.
    if (v.is_array()) {
        std::optional<Link> l = as_link(v);
        if (!l) {
            add(id,
                input_problem("bad_linked_input", "Bad linked input, must be a length-2 list of [node_id, slot_index]",
                              name, in.name, &v));
            return;
        }
        if (!graph_.contains(l->node)) {
            add(id, input_problem("bad_linked_input", "Linked node does not exist",
                                  name + ": node '" + l->node + "' is not in the prompt", in.name, &v));
            return;
        }
        const NodeSpec* source = spec_of(class_of(l->node), engine_kind(context_.engine));
        if (!source) return;  // the source node has an error of its own
        std::string_view expected = in.kind == Kind::link ? in.type : literal_type(in.kind);
        // SaveImage has no outputs, so every link to one stops here, even with index 0.
        if (l->output >= source->outputs.size()) {
            add(id, input_problem(
                        "bad_linked_input", "Linked output does not exist",
                        name + ": " + std::string(source->class_type) + " has no output " + std::to_string(l->output),
                        in.name, &v));
            return;
        }
        std::string_view received = source->outputs[l->output];
        // Types compare by exact name: output 1 of LoadImage, MASK, into an IMAGE input is a
        // mismatch.
        if (received != expected) {
            add(id, input_problem("return_type_mismatch", "Return type mismatch between linked nodes",
                                  name + ", received_type(" + std::string(received) + ") mismatch input_type(" +
                                      std::string(expected) + ")",
                                  in.name));
        }
        return;
    }
    if (in.kind == Kind::link) {
        add(id, input_problem("bad_linked_input", "Bad linked input, must be a length-2 list of [node_id, slot_index]",
                              name, in.name, &v));
        return;
    }
    check_literal(id, in, v);
}

void Checker::check_literal(const std::string& id, const InputSpec& in, const json::value& v) {
    const std::string name(in.name);
    auto wrong_type = [&](std::string_view type) {
        add(id,
            input_problem("invalid_input_type", "Failed to convert an input value to a " + std::string(type) + " value",
                          name + ", " + core::to_json(v), in.name, &v));
    };
    auto in_range = [&](double value) {
        // Only the upper limit depends on the context. With max_side 2048 a width of 2048 passes,
        // 2049 is too big and 15 is under the min of 16.
        double max = in.bound == Bound::side    ? context_.max_side
                     : in.bound == Bound::batch ? context_.max_batch
                                                : in.max;
        if (value < in.min) {
            add(id, input_problem("value_smaller_than_min",
                                  "Value " + core::to_json(v) + " smaller than min of " + format_limit(in.min), name,
                                  in.name, &v));
        } else if (value > max) {
            add(id, input_problem("value_bigger_than_max",
                                  "Value " + core::to_json(v) + " bigger than max of " + format_limit(max), name,
                                  in.name, &v));
        }
    };
    switch (in.kind) {
    case Kind::integer:
        // A JSON 20.0 is a double and so no integer, even though it is whole; a number input takes
        // 20 and 20.0 alike.
        if (v.is_int64()) return in_range(static_cast<double>(v.get_int64()));
        if (v.is_uint64()) return in_range(static_cast<double>(v.get_uint64()));
        return wrong_type("INT");
    case Kind::number:
        if (!v.is_number()) return wrong_type("FLOAT");
        return in_range(v.to_number<double>());
    case Kind::text:
        if (!v.is_string()) wrong_type("STRING");
        return;
    case Kind::boolean:
        if (!v.is_bool()) wrong_type("BOOLEAN");
        return;
    case Kind::model_file: {
        // The listed names drop their folder: "vae/ae.safetensors" is offered to a vae input as
        // "ae.safetensors". The list is built before the comparison because the error quotes it.
        const std::string folder = std::string(in.type) + "/";
        json::array listed;
        for (const auto& f : context_.model_files)
            if (f.starts_with(folder)) listed.emplace_back(f.substr(folder.size()));
        if (v.is_string() && std::find(listed.begin(), listed.end(), v) != listed.end()) return;
        add(id, input_problem("value_not_in_list", "Value not in list",
                              name + ": " + core::to_json(v) + " not in " + core::to_json(listed), in.name, &v));
        return;
    }
    case Kind::input_image:
        // Without a has_input_image callback every image is refused.
        if (v.is_string() && context_.has_input_image && context_.has_input_image(std::string(v.get_string()))) return;
        add(id, input_problem("custom_validation_failed", "Custom validation failed for node",
                              name + " - Invalid image file: " + core::as_text(v), in.name, &v));
        return;
    // check_input deals with links itself and never passes one on.
    case Kind::link: break;
    }
}

// Links must not loop: ComfyUI could never order such nodes.
void Checker::check_cycles() {
    // open is a node on the current path, done one whose links have all been followed. unseen must
    // stay first, as a missing map entry reads as zero.
    enum class Mark { unseen, open, done };
    std::map<std::string, Mark> mark;
    for (const auto& [start, _] : graph_) {
        const std::string root(start);
        if (mark[root] != Mark::unseen) continue;
        // Depth first without recursion: a hostile graph may be one long chain.
        struct Frame {
            std::string id;
            std::vector<std::string> next;
        };
        std::vector<Frame> stack;
        // Takes up every link-shaped input whose target exists, also inputs that the spec does not
        // know.
        auto enter = [&](const std::string& id) {
            mark[id] = Mark::open;
            Frame f{id, {}};
            if (const json::object* inputs = inputs_of(id))
                for (const auto& [_, v] : *inputs)
                    if (auto l = as_link(v); l && graph_.contains(l->node)) f.next.push_back(l->node);
            stack.push_back(std::move(f));
        };
        enter(root);
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next.empty()) {
                mark[top.id] = Mark::done;
                stack.pop_back();
                continue;
            }
            // Moved out of the frame first: enter may grow the stack, which leaves top dangling,
            // so top is not touched after that.
            std::string next = std::move(top.next.back());
            top.next.pop_back();
            Mark m = mark[next];
            // A link to an open node closes a loop. With A linking to B and B to A, starting at A,
            // the error lands on A. A done node reached again by a second route is no cycle.
            if (m == Mark::open) {
                add(next, problem("dependency_cycle", "Dependency cycle detected",
                                  "Node ID '#" + next + "' depends on itself"));
            } else if (m == Mark::unseen) {
                enter(next);
            }
        }
    }
}

// The node itself and everything it draws on through links. A node goes on the list only when
// first inserted in seen, so one shared by several others is visited once.
std::set<std::string> Checker::ancestors(const std::string& id) const {
    std::set<std::string> seen{id};
    std::vector<std::string> todo{id};
    while (!todo.empty()) {
        std::string at = std::move(todo.back());
        todo.pop_back();
        if (const json::object* inputs = inputs_of(at))
            for (const auto& [_, v] : *inputs)
                if (auto l = as_link(v); l && graph_.contains(l->node) && seen.insert(l->node).second)
                    todo.push_back(l->node);
    }
    return seen;
}

void Checker::describe(GraphCheck& out) const {
    // run calls this only with no errors, which leaves exactly one SaveImage, so front exists.
    out.output_node = outputs_.front();
    if (const json::object* save = inputs_of(out.output_node))
        out.filename_prefix = core::json_string(*save, "filename_prefix");
    const std::set<std::string> upstream = ancestors(out.output_node);
    for (const auto& [key, _] : graph_) {
        const std::string id(key);
        // Nodes that do not feed the saved image are ignored, so a stray EmptyLatentImage does not
        // set the size.
        if (!upstream.contains(id)) continue;
        const std::string type = class_of(id);
        const json::object* inputs = inputs_of(id);
        if (!inputs) continue;
        if (type == "EmptyLatentImage" && !out.latent_size) {
            // The at and to_number calls hold because check_node has found these required inputs
            // and check_literal has accepted them as integers in range.
            out.latent_size = ImageSize{static_cast<int>(inputs->at("width").to_number<std::int64_t>()),
                                        static_cast<int>(inputs->at("height").to_number<std::int64_t>())};
            out.batch = static_cast<int>(inputs->at("batch_size").to_number<std::int64_t>());
        } else if (type == "LoadImage" && !out.reference_image) {
            out.reference_image = core::json_string(*inputs, "image");
        } else if ((type == "KSampler" || type == "SamplerCustom") && out.prompt_text.empty()) {
            // CONDITIONING comes only from three encoder classes in the table; CLIPTextEncode
            // keeps its words in text and the other two in prompt.
            if (auto l = as_link(inputs->at("positive")))
                if (const json::object* encoder = inputs_of(l->node))
                    out.prompt_text =
                        core::json_string(*encoder, class_of(l->node) == "CLIPTextEncode" ? "text" : "prompt");
        }
    }
}

GraphCheck Checker::run() {
    GraphCheck out;
    for (const auto& [id, node] : graph_) check_node(std::string(id), node);
    // An empty graph ends here as well. When nodes have errors but none saves an image, the node
    // errors are reported instead.
    if (outputs_.empty() && errors_.empty()) {
        out.error = problem("prompt_no_outputs", "Prompt has no outputs", "");
        return out;
    }
    // The first SaveImage in graph order is kept and each later one gets the error.
    for (std::size_t i = 1; i < outputs_.size(); ++i)
        add(outputs_[i], problem("duplicate_output", "The prompt may have only one SaveImage node",
                                 "Node ID '#" + outputs_[i] + "' besides '#" + outputs_.front() + "'"));
    // Run even when there are errors already, so cycles show in the same reply.
    check_cycles();
    if (errors_.empty()) {
        describe(out);
        return out;
    }
    json::array dependent;
    // Each failing node lists every SaveImage, whether or not it feeds it.
    for (const auto& o : outputs_) dependent.emplace_back(o);
    // errors_ is a map keyed by strings, so the report runs in text order: "10" before "2".
    for (auto& [id, errors] : errors_)
        out.node_errors[id] = {
            {"errors", std::move(errors)}, {"dependent_outputs", dependent}, {"class_type", class_of(id)}};
    out.error = problem("prompt_outputs_failed_validation", "Prompt outputs failed validation", "");
    return out;
}

}  // namespace

// Anything other than "qwen" counts as "tamsel".
std::string_view engine_kind(std::string_view engine) {
    return engine == "qwen" ? "qwen" : "tamsel";
}

// Each path starts with the folder that a model_file input names, as check_literal strips that
// prefix; a file under another folder is offered to no input.
std::vector<std::string> default_model_files(std::string_view engine) {
    if (engine_kind(engine) == "qwen")
        return {"diffusion_models/qwen-image-2.1-UC-int8_convrot.safetensors",
                "text_encoders/qwen3vl_8b_int8_convrot.safetensors", "vae/qwen_image_2.1_vae_bf16.safetensors"};
    return {"diffusion_models/tamsel_image_turbo_fp8_scaled.safetensors",
            "diffusion_models/tamsel_image_edit_fp8_scaled.safetensors",
            "text_encoders/qwen3vl_8b_fp8_scaled.safetensors", "vae/ae.safetensors"};
}

// A prompt that is no object has no node ids to blame, so only the overall error is set.
GraphCheck check_graph(const json::value& prompt, const GraphContext& context) {
    if (!prompt.is_object()) {
        GraphCheck out;
        out.error = problem("invalid_prompt", "The prompt is not an object of nodes", "");
        return out;
    }
    return Checker(prompt.get_object(), context).run();
}

}  // namespace sandbox
