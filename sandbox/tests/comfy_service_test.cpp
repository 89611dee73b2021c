// The ComfyUI stand-in over real sockets, with curl as the client (and its
// multipart uploads): status, queue, free, upload, the graph checks, the job
// lifecycle in order and in time, history, view, every misbehaviour, and an
// engine that goes down and comes back on its port.
#include "sandbox/comfy_service.h"

#include "core/json.h"
#include "curl_runner.h"
#include "sandbox/comfy_graph.h"
#include "sandbox/png_image.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace sandbox {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using sandbox_test::CurlResult;
using Clock = std::chrono::steady_clock;

constexpr const char* CLIENT = "0123456789abcdef0123456789abcdef";

// A reference to another node's output, as an array of node id and output index: `link("4", 1)` is
// `["4", 1]`, the second output of node 4. The id has to be a string;
// `BadGraphsAnswerNodeErrorsAndQueueNothing` shows that a numeric one is refused.
json::array link(std::string_view node, int output) {
    return {node, output};
}

// The four graphs the workbench sends, as its engines' deployments take them.
json::object qwen_text_graph(std::string_view prompt, int width, int height, std::int64_t seed = 42) {
    // Maps node ids to nodes, with the data running through the links: loader 1 and cache 6 give
    // sampler 7 its model, encoder 4 gives it both conditionings (outputs 0 and 1) and 5 the size;
    // then 8 decodes and 9 saves. `resolution` is the longer side, so 1024 by 576 gives 1024.
    // `denoise` is the integer 1, which passes where a number belongs, while 25.0 for the integer
    // `steps` is refused.
    return {
        {"1",
         {{"class_type", "UNETLoader"},
          {"inputs", {{"unet_name", "qwen-image-2.1-UC-int8_convrot.safetensors"}, {"weight_dtype", "default"}}}}},
        {"2",
         {{"class_type", "CLIPLoader"},
          {"inputs",
           {{"clip_name", "qwen3vl_8b_int8_convrot.safetensors"}, {"type", "qwen_image"}, {"device", "default"}}}}},
        {"3", {{"class_type", "VAELoader"}, {"inputs", {{"vae_name", "qwen_image_2.1_vae_bf16.safetensors"}}}}},
        {"4",
         {{"class_type", "TextEncodeQwenImage21"},
          {"inputs",
           {{"clip", link("2", 0)},
            {"prompt", prompt},
            {"negative_prompt", ""},
            {"resolution", std::max(width, height)}}}}},
        {"5",
         {{"class_type", "EmptyLatentImage"}, {"inputs", {{"width", width}, {"height", height}, {"batch_size", 1}}}}},
        {"6",
         {{"class_type", "QwenImage21Cache"},
          {"inputs", {{"model", link("1", 0)}, {"device", "auto"}, {"dtype", "default"}}}}},
        {"7",
         {{"class_type", "KSampler"},
          {"inputs",
           {{"model", link("6", 0)},
            {"positive", link("4", 0)},
            {"negative", link("4", 1)},
            {"latent_image", link("5", 0)},
            {"seed", seed},
            {"steps", 25},
            {"cfg", 1.0},
            {"sampler_name", "euler"},
            {"scheduler", "simple"},
            {"denoise", 1}}}}},
        {"8", {{"class_type", "VAEDecode"}, {"inputs", {{"samples", link("7", 0)}, {"vae", link("3", 0)}}}}},
        {"9",
         {{"class_type", "SaveImage"}, {"inputs", {{"images", link("8", 0)}, {"filename_prefix", "Tavrel/Local"}}}}},
    };
}

// Starts from the text graph and swaps the source of the latent. Dropping node 5 and pointing the
// sampler at the encoder's third output belong together, as a link to a missing node is an error.
// With no size node left, the result takes the size of the reference, and the 1024 by 1024 only
// feeds `resolution`.
json::object qwen_edit_graph(std::string_view prompt, std::string_view reference) {
    json::object g = qwen_text_graph(prompt, 1024, 1024);
    g.erase("5");
    g["10"] = {{"class_type", "LoadImage"}, {"inputs", {{"image", reference}}}};
    json::object& encoder = g["4"].as_object()["inputs"].as_object();
    encoder["vae"] = link("3", 0);
    // A single key with a dot in its name, not an object inside `images`.
    encoder["images.image_1"] = link("10", 0);
    g["7"].as_object()["inputs"].as_object()["latent_image"] = link("4", 2);
    return g;
}

// Differs from the qwen edit in two ways that the tests rely on: node 6 sets the size, so `width`
// and `height` win over the size of the reference, and the image is saved by node 12, not 9.
// Sampling is split up: 8 picks the sampler, 9 makes the sigmas from the model passed through 7,
// and 10 takes its model straight from loader 2.
json::object tamsel_edit_graph(std::string_view prompt, std::string_view reference, int width, int height) {
    return {
        {"1", {{"class_type", "LoadImage"}, {"inputs", {{"image", reference}}}}},
        {"2",
         {{"class_type", "UNETLoader"},
          {"inputs", {{"unet_name", "tamsel_image_edit_fp8_scaled.safetensors"}, {"weight_dtype", "default"}}}}},
        {"3",
         {{"class_type", "CLIPLoader"},
          {"inputs", {{"clip_name", "qwen3vl_8b_fp8_scaled.safetensors"}, {"type", "tamsel"}, {"device", "default"}}}}},
        {"4", {{"class_type", "VAELoader"}, {"inputs", {{"vae_name", "ae.safetensors"}}}}},
        {"5",
         {{"class_type", "TextEncodeTamselEdit"},
          {"inputs",
           {{"prompt", prompt},
            {"negative_prompt", ""},
            {"clip", link("3", 0)},
            {"vae", link("4", 0)},
            {"images.image_1", link("1", 0)}}}}},
        {"6",
         {{"class_type", "EmptyLatentImage"}, {"inputs", {{"width", width}, {"height", height}, {"batch_size", 1}}}}},
        {"7", {{"class_type", "ModelSamplingAuraFlow"}, {"inputs", {{"shift", 3.16}, {"model", link("2", 0)}}}}},
        {"8", {{"class_type", "KSamplerSelect"}, {"inputs", {{"sampler_name", "dpmpp_2m"}}}}},
        {"9",
         {{"class_type", "BasicScheduler"},
          {"inputs", {{"scheduler", "simple"}, {"steps", 25}, {"denoise", 1.0}, {"model", link("7", 0)}}}}},
        {"10",
         {{"class_type", "SamplerCustom"},
          {"inputs",
           {{"add_noise", true},
            {"noise_seed", 7},
            {"cfg", 3.5},
            {"model", link("2", 0)},
            {"positive", link("5", 0)},
            {"negative", link("5", 1)},
            {"sampler", link("8", 0)},
            {"sigmas", link("9", 0)},
            {"latent_image", link("6", 0)}}}}},
        {"11", {{"class_type", "VAEDecode"}, {"inputs", {{"samples", link("10", 0)}, {"vae", link("4", 0)}}}}},
        {"12",
         {{"class_type", "SaveImage"},
          {"inputs", {{"filename_prefix", "Tavrel/LocalEdit"}, {"images", link("11", 0)}}}}},
    };
}

// Has two encoders of the same type, 4 with the prompt and 5 with an empty text. The sampler's
// `positive` and `negative` links tell their roles apart, so finding the prompt means following
// `positive`.
json::object tamsel_text_graph(std::string_view prompt, int width, int height) {
    return {
        {"1",
         {{"class_type", "UNETLoader"},
          {"inputs", {{"unet_name", "tamsel_image_turbo_fp8_scaled.safetensors"}, {"weight_dtype", "default"}}}}},
        {"2",
         {{"class_type", "CLIPLoader"},
          {"inputs", {{"clip_name", "qwen3vl_8b_fp8_scaled.safetensors"}, {"type", "tamsel"}, {"device", "default"}}}}},
        {"3", {{"class_type", "VAELoader"}, {"inputs", {{"vae_name", "ae.safetensors"}}}}},
        {"4", {{"class_type", "CLIPTextEncode"}, {"inputs", {{"text", prompt}, {"clip", link("2", 0)}}}}},
        {"5", {{"class_type", "CLIPTextEncode"}, {"inputs", {{"text", ""}, {"clip", link("2", 0)}}}}},
        {"6",
         {{"class_type", "EmptyLatentImage"}, {"inputs", {{"width", width}, {"height", height}, {"batch_size", 1}}}}},
        {"7",
         {{"class_type", "KSampler"},
          {"inputs",
           {{"seed", 9},
            {"steps", 4},
            {"cfg", 1.0},
            {"sampler_name", "lcm"},
            {"scheduler", "sgm_uniform"},
            {"denoise", 1.0},
            {"model", link("1", 0)},
            {"positive", link("4", 0)},
            {"negative", link("5", 0)},
            {"latent_image", link("6", 0)}}}}},
        {"8", {{"class_type", "VAEDecode"}, {"inputs", {{"samples", link("7", 0)}, {"vae", link("3", 0)}}}}},
        {"9",
         {{"class_type", "SaveImage"}, {"inputs", {{"filename_prefix", "Tavrel/Local"}, {"images", link("8", 0)}}}}},
    };
}

// A file in /tmp for one test, removed with the object.
class TempFile {
public:
    // mkstemp both picks an unused name and creates the file, so two tests running at once cannot
    // get the same one. The content is written through a stream afterwards, so the descriptor is
    // closed at once.
    explicit TempFile(std::string_view content) {
        // A writable array and not a pointer to a literal, because mkstemp writes the final name
        // over the X characters.
        char name[] = "/tmp/sandbox-comfy-XXXXXX";
        int fd = ::mkstemp(name);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        ::close(fd);
        path_ = name;
        // The stream is a temporary and closes at the end of this statement, so the bytes have
        // left its buffer before the constructor returns and curl can read them.
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// An RGBA PNG with transparent pixels, made by Pillow so that none of the
// stand-in's own code writes it.
std::string transparent_png(int width, int height) {
    // Made only to reserve a path for Pillow to write to. It also removes the picture when the
    // function returns, after the bytes have been read.
    TempFile out("");
    // The last 0 is the alpha value, so the whole picture is red but fully transparent. The format
    // is named because the path has no extension for Pillow to go by.
    std::string command = "/usr/bin/python3 -c \"from PIL import Image; Image.new('RGBA', (" + std::to_string(width) +
                          ", " + std::to_string(height) + "), (255, 0, 0, 0)).save('" + out.path() + "', 'PNG')\"";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("Pillow failed");
    std::ifstream in(out.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Misbehaviour canned(int status, std::string body, std::string content_type = "application/json") {
    Misbehaviour m;
    m.status = status;
    m.body = std::move(body);
    m.content_type = std::move(content_type);
    return m;
}

// Tests use `service`, a qwen engine, and some start another one from `options`. The helpers are
// static and so have no hidden tie to `service`: a call shows which engine it talks to.
class ComfyServiceTest : public ::testing::Test {
protected:
    ComfyServiceTest() : service(options("qwen")) {}

    // Called from the constructor's initializer list before `service` exists, which works because
    // it is static.
    static ComfyServiceOptions options(std::string engine) {
        ComfyServiceOptions o;
        o.engine = std::move(engine);
        o.render_ms = 20;
        // Divides both sides of the picture: a job for 1024 by 576 is drawn as 64 by 36, which
        // leaves little to draw while sizes can still be checked.
        o.image_scale = 16;
        return o;
    }

    // Returns the raw reply, as a refused graph is answered too, and by default even with status
    // 200.
    static CurlResult queue(const ComfyService& s, const json::value& graph) {
        return sandbox_test::post_json(s.base_url() + "/prompt",
                                       core::to_json(json::object{{"prompt", graph}, {"client_id", CLIENT}}));
    }
    // A graph with errors also answers 200, so the empty `node_errors` is what shows that the job
    // was accepted. Where it was not, `at` throws for want of `prompt_id` and the test ends.
    static std::string queue_ok(const ComfyService& s, const json::value& graph) {
        CurlResult r = queue(s, graph);
        EXPECT_EQ(r.status, 200) << r.body;
        json::object a = r.json().as_object();
        EXPECT_EQ(a.at("node_errors"), json::object{}) << r.body;
        return std::string(a.at("prompt_id").as_string());
    }
    // An id that is unknown or not finished gives 200 and an empty object, not 404, so callers
    // must look for the id in the result.
    static json::value history(const ComfyService& s, const std::string& id) {
        CurlResult r = sandbox_test::get(s.base_url() + "/history/" + id);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }
    // The history entry of `id`, polled until it is there.
    static json::object finished(const ComfyService& s, const std::string& id) {
        // Gives up after 20 seconds. The pause sits in the loop's step, so a job that is already
        // done returns without sleeping.
        for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
            json::value h = history(s, id);
            // The entry appears when the job has ended, in success or in error, so its presence is
            // enough here; callers check the outcome themselves.
            if (h.is_object() && h.as_object().contains(id)) return h.at(id).as_object();
        }
        // Records the failure and goes on; the empty object then makes the caller's next `at`
        // throw.
        ADD_FAILURE() << "job " << id << " never finished";
        return {};
    }
    static json::object queue_state(const ComfyService& s) {
        CurlResult r = sandbox_test::get(s.base_url() + "/queue");
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json().as_object();
    }
    // A curl multipart upload of `bytes`, with the form fields given.
    static CurlResult upload(const ComfyService& s, std::string_view bytes, const std::string& filename,
                             std::vector<std::string> fields = {"type=input", "overwrite=true"}) {
        // Has to live until curl has read it. It does, as `curl` returns with the finished result
        // and the file goes at the end of the function.
        TempFile file(bytes);
        // `@` makes curl send the file's content as a file part, and `filename` takes the place of
        // the temporary name.
        std::vector<std::string> args = {"-F", "image=@" + file.path() + ";filename=" + filename + ";type=image/png"};
        for (auto& f : fields) args.insert(args.end(), {"-F", f});
        return sandbox_test::curl(s.base_url() + "/upload/image", args);
    }
    static CurlResult view(const ComfyService& s, const json::value& image) {
        // -G turns the encoded fields into the query of a GET request, so a name with spaces,
        // brackets or slashes arrives whole.
        return sandbox_test::curl(
            s.base_url() + "/view",
            {"-G", "--data-urlencode", "filename=" + std::string(image.at("filename").as_string()), "--data-urlencode",
             "subfolder=" + std::string(image.at("subfolder").as_string()), "--data-urlencode",
             "type=" + std::string(image.at("type").as_string())});
    }

    ComfyService service;
};

TEST_F(ComfyServiceTest, SystemStatsLikeComfyUI) {
    CurlResult r = sandbox_test::get(service.base_url() + "/system_stats");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    json::object a = r.json().as_object();
    EXPECT_EQ(a.at("system").at("os"), "posix");
    EXPECT_TRUE(a.at("system").at("comfyui_version").is_string());
    const json::array& devices = a.at("devices").as_array();
    ASSERT_EQ(devices.size(), 1u);
    // 16 GiB in bytes: 16 times 1073741824.
    EXPECT_EQ(devices[0].at("vram_total"), 17179869184);
    EXPECT_EQ(service.engine(), "qwen");
    EXPECT_EQ(service.base_url(), "http://127.0.0.1:" + std::to_string(service.port()));
}

TEST_F(ComfyServiceTest, QueueListsItsJobsAndLooksBusyWhenTold) {
    EXPECT_EQ(queue_state(service), json::parse(R"({"queue_running": [], "queue_pending": []})"));

    service.end_jobs(ComfyJobEnd::never_finishes());  // holds the queue: both states can be seen
    std::string first = queue_ok(service, qwen_text_graph("one", 512, 512));
    // The ending above was set for one job, and that is enough: jobs run one at a time, so the
    // first stays running and this one stays pending.
    std::string second = queue_ok(service, qwen_text_graph("two", 512, 512));
    json::object q;
    // The worker takes the first job up in its own time, so an early reading may still show both
    // as pending.
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
        q = queue_state(service);
        if (!q.at("queue_running").as_array().empty()) break;
    }
    ASSERT_EQ(q.at("queue_running").as_array().size(), 1u) << core::to_json(q);
    ASSERT_EQ(q.at("queue_pending").as_array().size(), 1u);
    // [number, prompt_id, prompt, extra_data, outputs to execute], as ComfyUI lists them.
    const json::array& running = q.at("queue_running").at(0).as_array();
    EXPECT_EQ(running.at(0), 0);
    EXPECT_EQ(running.at(1), json::value(first));
    EXPECT_EQ(running.at(2), qwen_text_graph("one", 512, 512));
    EXPECT_EQ(running.at(3), json::parse(std::string(R"({"client_id": ")") + CLIENT + "\"}"));
    // The id of the graph's SaveImage node.
    EXPECT_EQ(running.at(4), json::parse(R"(["9"])"));
    EXPECT_EQ(q.at("queue_pending").at(0).at(0), 1);
    EXPECT_EQ(q.at("queue_pending").at(0).at(1), json::value(second));

    ComfyService idle(options("tamsel"));
    // Shows one running entry although nothing was queued on this engine.
    idle.set_busy(true);
    json::object busy = queue_state(idle);
    EXPECT_EQ(busy.at("queue_running").as_array().size(), 1u);
    EXPECT_TRUE(busy.at("queue_pending").as_array().empty());
    idle.set_busy(false);
    EXPECT_TRUE(queue_state(idle).at("queue_running").as_array().empty());
}

TEST_F(ComfyServiceTest, FreeIsRecordedAndAnsweredEmpty) {
    CurlResult r =
        sandbox_test::post_json(service.base_url() + "/free", R"({"unload_models": true, "free_memory": true})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    // Text that is not JSON is refused but still recorded, so `frees` holds two bodies, as raw
    // text.
    CurlResult bad = sandbox_test::post_json(service.base_url() + "/free", "unload");
    EXPECT_EQ(bad.status, 400);
    ASSERT_EQ(service.frees().size(), 2u);
    EXPECT_EQ(json::parse(service.frees()[0]), json::parse(R"({"unload_models": true, "free_memory": true})"));
    EXPECT_EQ(service.frees()[1], "unload");
}

TEST_F(ComfyServiceTest, UploadReadsTheMultipartFormAndRecordsIt) {
    const std::string png = draw_png("reference", {40, 24});
    CurlResult r = upload(service, png, "tavrel_0a1b2c3d4e.png");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), json::parse(R"({"name": "tavrel_0a1b2c3d4e.png", "subfolder": "", "type": "input"})"));
    ASSERT_EQ(service.uploads().size(), 1u);
    ComfyUpload u = service.uploads()[0];
    EXPECT_EQ(u.filename, "tavrel_0a1b2c3d4e.png");
    EXPECT_EQ(u.stored_as, "tavrel_0a1b2c3d4e.png");
    EXPECT_EQ(u.content_type, "image/png");
    EXPECT_EQ(u.bytes, png);  // byte for byte, CR and LF bytes of the PNG signature included
    EXPECT_EQ(u.type, "input");
    EXPECT_EQ(u.overwrite, "true");
    // The form had no such field. The record keeps that apart from an empty one, while the answer
    // gives an empty string.
    EXPECT_FALSE(u.subfolder);
    // What arrived can be read back as ComfyUI's input file.
    CurlResult back =
        view(service, json::parse(R"({"filename": "tavrel_0a1b2c3d4e.png", "subfolder": "", "type": "input"})"));
    EXPECT_EQ(back.status, 200);
    EXPECT_EQ(back.body, png);

    // Without overwrite a taken name gets a number, as ComfyUI numbers it.
    EXPECT_EQ(upload(service, png, "tavrel_0a1b2c3d4e.png", {"type=input"}).json().at("name"),
              "tavrel_0a1b2c3d4e (1).png");
    // No fields at all: the name still counts as taken, so the folder defaults to input, and the
    // numbering goes on to 2.
    EXPECT_EQ(upload(service, png, "tavrel_0a1b2c3d4e.png", {}).json().at("name"), "tavrel_0a1b2c3d4e (2).png");
    EXPECT_EQ(upload(service, png, "tavrel_0a1b2c3d4e.png").json().at("name"), "tavrel_0a1b2c3d4e.png");
    // A test can have it store under another name, which the answer then names.
    service.rename_next_upload("stored-elsewhere.png");
    EXPECT_EQ(upload(service, png, "tavrel_ffffffffff.png").json().at("name"), "stored-elsewhere.png");
    EXPECT_EQ(service.uploads().back().stored_as, "stored-elsewhere.png");
    // The other name was good for one upload; after it the sent name is used again.
    EXPECT_EQ(upload(service, png, "tavrel_ffffffffff.png").json().at("name"), "tavrel_ffffffffff.png");
}

TEST_F(ComfyServiceTest, UploadRefusesWhatIsNoImageUpload) {
    TempFile file("bytes");
    // The cases with -F let curl build a proper form. The ones with --data-binary write the body
    // by hand, to send what curl would not build itself.
    struct Case {
        std::vector<std::string> args;
        const char* why;
    } cases[] = {
        {{"-H", "Content-Type: application/json", "--data-binary", "{}"}, "not multipart"},
        {{"-F", "type=input"}, "no image part"},
        {{"-F", "image=not a file"}, "an image field that is no file"},
        {{"-F", "image=@" + file.path() + ";filename=../escape.png"}, "a name that leaves the folder"},
        {{"-F", "image=@" + file.path() + ";filename=a.png", "-F", "subfolder=../up"}, "a subfolder that leaves it"},
        {{"-F", "image=@" + file.path() + ";filename=a.png", "-F", "type=system"}, "an unknown folder type"},
        {{"-H", "Content-Type: multipart/form-data", "--data-binary", "--x\r\n\r\n--x--"}, "no boundary"},
        {{"-H", "Content-Type: multipart/form-data; boundary=X", "--data-binary",
          "--X\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a\x01b.png\"\r\n\r\nbytes\r\n--X--\r\n"},
         "a control character in the name"},
    };
    for (const auto& c : cases) {
        CurlResult r = sandbox_test::curl(service.base_url() + "/upload/image", c.args);
        EXPECT_EQ(r.status, 400) << c.why << ": " << r.body;
    }
    // A refused upload leaves no record, so a test that counts uploads counts only stored ones.
    EXPECT_TRUE(service.uploads().empty());
}

TEST_F(ComfyServiceTest, TransparentReferenceIsSeenAsSentAndSizesTheEditResult) {
    // What the record lets a client's test check: the header of what arrived.
    const std::string rgba = transparent_png(64, 48);
    auto h = png_header(rgba);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->alpha);
    EXPECT_EQ(h->channels, 4);
    // Pictures from `draw_png` have three channels and no alpha, so they cannot serve as a
    // transparent reference; hence Pillow above.
    auto rgb = png_header(draw_png("x", {64, 48}));
    ASSERT_TRUE(rgb);
    EXPECT_FALSE(rgb->alpha);
    EXPECT_EQ(rgb->channels, 3);
    EXPECT_EQ(rgb->bit_depth, 8);

    // The qwen edit graph has no latent: the result takes the reference's size.
    CurlResult up = upload(service, rgba, "tavrel_abcdefabcd.png");
    ASSERT_EQ(up.status, 200);
    ASSERT_EQ(png_header(service.uploads().at(0).bytes)->size.width, 64);
    // Has to follow the upload, as a graph that names an image not yet uploaded is refused.
    std::string id = queue_ok(service, qwen_edit_graph("make it blue", "tavrel_abcdefabcd.png"));
    json::object entry = finished(service, id);
    CurlResult img = view(service, entry.at("outputs").at("9").at("images").at(0));
    ASSERT_EQ(img.status, 200);
    auto out = png_header(img.body);
    ASSERT_TRUE(out);
    // 64 by 48 at a scale of 16 gives 4 by 3, and the two different sides show that the reference
    // set the size and not the 1024 by 1024 inside the graph function.
    EXPECT_EQ(out->size.width, 64 / 16);
    EXPECT_EQ(out->size.height, 48 / 16);
}

TEST_F(ComfyServiceTest, PngHeaderRefusesWhatIsNoPng) {
    const std::string good = draw_png("x", {8, 8});
    // The cuts follow the PNG layout: 8 bytes of signature, then 4 of length and 4 of type for the
    // IHDR chunk, so the width is in bytes 16 to 19 and the height starts at 20.
    struct Case {
        std::string bytes;
        const char* why;
    } cases[] = {
        {"", "empty"},
        {"GIF89a\x01\x00\x01\x00", "another format"},
        {good.substr(0, 8), "the signature alone"},
        {good.substr(0, 20), "IHDR cut short"},
        {good.substr(0, 16) + std::string(4, '\x7f') + good.substr(20), "a width beyond the limits (and a bad CRC)"},
    };
    for (const auto& c : cases) EXPECT_FALSE(png_header(c.bytes)) << c.why;
    // Makes sure that the cut and changed copies fail for what was done to them and not because
    // `good` was bad from the start.
    EXPECT_TRUE(png_header(good));
}

TEST_F(ComfyServiceTest, WholeRoundTripOnTwoEngines) {
    ComfyService tamsel(options("tamsel"));
    ASSERT_NE(tamsel.port(), service.port());
    // The two tamsel graphs name four files between them: two models, one text encoder and one
    // VAE.
    EXPECT_EQ(default_model_files("tamsel").size(), 4u);

    struct Case {
        ComfyService* engine;
        json::object graph;
        const char* subfolder;
        const char* filename;
        int width, height;  // before the test's scale
    };
    // Has to come before the jobs, as the last graph names this image. It is 320 by 320, unlike
    // the 672 by 1024 which that graph asks for, so the result shows which of the two was used.
    ASSERT_EQ(upload(tamsel, draw_png("ref", {320, 320}), "tavrel_1111111111.png").status, 200);
    Case cases[] = {
        {&service, qwen_text_graph("a red fox", 1024, 576), "Tavrel", "Local_00001_.png", 1024, 576},
        {&service, qwen_text_graph("a red fox", 768, 1024), "Tavrel", "Local_00002_.png", 768, 1024},  // counts on
        {&tamsel, tamsel_text_graph("a lighthouse", 1024, 448), "Tavrel", "Local_00001_.png", 1024, 448},
        {&tamsel, tamsel_edit_graph("at night", "tavrel_1111111111.png", 672, 1024), "Tavrel", "LocalEdit_00001_.png",
         672, 1024},  // its latent, not the reference, sizes it
    };
    std::string first_png;
    // File numbers are counted per engine and per prefix: the tamsel engine starts again at
    // Local_00001_, and its edit, saved under another prefix, has its own 1.
    for (const auto& c : cases) {
        std::string id = queue_ok(*c.engine, c.graph);
        EXPECT_EQ(id.size(), 36u) << id;  // a UUID
        json::object entry = finished(*c.engine, id);
        EXPECT_EQ(entry.at("status").at("status_str"), "success");
        EXPECT_EQ(entry.at("status").at("completed"), true);
        EXPECT_EQ(entry.at("prompt").at(1), json::value(id));
        EXPECT_EQ(entry.at("prompt").at(2), c.graph);
        const json::array& messages = entry.at("status").at("messages").as_array();
        EXPECT_EQ(messages.front().at(0), "execution_start");
        EXPECT_EQ(messages.back().at(0), "execution_success");
        const json::object& outputs = entry.at("outputs").as_object();
        ASSERT_EQ(outputs.size(), 1u);
        // Taken as the only entry and not by id, since the saving node is 9 in three of the graphs
        // and 12 in the tamsel edit.
        const json::value& image = outputs.begin()->value().at("images").at(0);
        EXPECT_EQ(image.at("filename"), c.filename);
        EXPECT_EQ(image.at("subfolder"), c.subfolder);
        EXPECT_EQ(image.at("type"), "output");

        CurlResult png = view(*c.engine, image);
        ASSERT_EQ(png.status, 200) << png.body;
        EXPECT_EQ(png.header("content-type"), "image/png");
        auto h = png_header(png.body);
        ASSERT_TRUE(h);
        // The integer division is exact for the sizes used: 576 / 16 is 36, 448 / 16 is 28 and 672
        // / 16 is 42.
        EXPECT_EQ(h->size.width, c.width / 16);
        EXPECT_EQ(h->size.height, c.height / 16);
        if (first_png.empty()) first_png = png.body;
    }
    // Drawn from the prompt: the same prompt at the same size draws the same picture.
    EXPECT_EQ(first_png, draw_png("a red fox", {1024 / 16, 576 / 16}));
    EXPECT_EQ(service.images_served(), 2);
    EXPECT_EQ(tamsel.images_served(), 2);
    ASSERT_EQ(service.prompts().size(), 2u);
    EXPECT_EQ(service.prompts()[0].client_id, CLIENT);
    EXPECT_EQ(service.prompts()[1].number, 1);
}

TEST_F(ComfyServiceTest, HistoryIsEmptyUntilTheJobHasEnded) {
    EXPECT_EQ(history(service, "no-such-prompt"), json::object{});
    service.end_jobs(ComfyJobEnd::never_finishes());
    // Whether this job is already running or still waits for the worker, its history is empty, so
    // the checks below need no polling.
    std::string stuck = queue_ok(service, qwen_text_graph("stuck", 256, 256));
    std::string waiting = queue_ok(service, qwen_text_graph("waiting", 256, 256));
    EXPECT_EQ(history(service, stuck), json::object{});    // running
    EXPECT_EQ(history(service, waiting), json::object{});  // pending
    CurlResult all = sandbox_test::get(service.base_url() + "/history");
    EXPECT_EQ(all.json(), json::object{});
}

TEST_F(ComfyServiceTest, JobsRunOneAtATimeInOrderForTheirRenderTime) {
    // Replaces the fixture's 20 ms before the jobs are queued. Jobs that ran side by side would
    // then show it clearly in their timestamps.
    service.set_render_ms(150);
    std::string a = queue_ok(service, qwen_text_graph("first", 256, 256));
    std::string b = queue_ok(service, qwen_text_graph("second", 256, 256));
    json::object ea = finished(service, a);
    json::object eb = finished(service, b);
    EXPECT_EQ(service.finished(), (std::vector<std::string>{a, b}));
    // The stand-in's own clock, as its history messages give it.
    auto at = [](const json::object& entry, std::string_view event) {
        // A message is a pair of event name and details; the first pair with the right name gives
        // its time in milliseconds.
        for (const auto& m : entry.at("status").at("messages").as_array())
            if (m.at(0).as_string() == event) return m.at(1).at("timestamp").to_number<std::int64_t>();
        // The zero returned after this has to be a std::int64_t, as the lambda's return type is
        // deduced and both returns must agree.
        ADD_FAILURE() << "no " << event;
        return std::int64_t{0};
    };
    EXPECT_GE(at(ea, "execution_success") - at(ea, "execution_start"), 150);
    EXPECT_GE(at(eb, "execution_success") - at(eb, "execution_start"), 150);
    // Equal times are allowed, as the next job may start in the same millisecond in which the last
    // one ended.
    EXPECT_GE(at(eb, "execution_start"), at(ea, "execution_success"));  // the second waited for the first
}

TEST_F(ComfyServiceTest, GoodGraphsOfTheTestsOwnFormPass) {
    // Calls the check directly, without a service, so the context has to supply what an engine
    // would know: its model files and which images were uploaded.
    GraphContext qwen;
    qwen.model_files = default_model_files("qwen");
    qwen.has_input_image = [](const std::string& name) { return name == "ref.png"; };
    EXPECT_TRUE(check_graph(qwen_text_graph("p", 1024, 1024), qwen).ok());
    GraphCheck edit = check_graph(qwen_edit_graph("p", "ref.png"), qwen);
    ASSERT_TRUE(edit.ok()) << core::to_json(edit.node_errors);
    EXPECT_EQ(edit.reference_image, "ref.png");
    // No size node in the graph, so no size is given; the service then goes by the reference
    // image.
    EXPECT_FALSE(edit.latent_size);
    EXPECT_EQ(edit.prompt_text, "p");
    EXPECT_EQ(edit.output_node, "9");
    EXPECT_EQ(edit.filename_prefix, "Tavrel/Local");

    // The copy keeps `has_input_image`, which the tamsel edit graph below needs for the same
    // ref.png.
    GraphContext tamsel = qwen;
    tamsel.engine = "tamsel";
    tamsel.model_files = default_model_files("tamsel");
    GraphCheck t = check_graph(tamsel_text_graph("lighthouse", 1024, 448), tamsel);
    ASSERT_TRUE(t.ok()) << core::to_json(t.node_errors);
    EXPECT_EQ(t.prompt_text, "lighthouse");  // the positive encoder's text, not the negative's
    EXPECT_EQ(t.latent_size->height, 448);
    EXPECT_TRUE(check_graph(tamsel_edit_graph("p", "ref.png", 512, 512), tamsel).ok());
    // Each deployment has only its own nodes and files.
    EXPECT_FALSE(check_graph(tamsel_text_graph("p", 512, 512), qwen).ok());
    EXPECT_FALSE(check_graph(qwen_text_graph("p", 512, 512), tamsel).ok());
}

TEST_F(ComfyServiceTest, BadGraphsAnswerNodeErrorsAndQueueNothing) {
    ASSERT_EQ(upload(service, draw_png("r", {32, 32}), "ref.png").status, 200);
    using Edit = std::function<void(json::object&)>;
    // Returns a reference, and says so in its return type: without it the lambda would return a
    // copy, and the edits would not reach the graph.
    auto inputs = [](json::object& g, const char* node) -> json::object& {
        return g[node].as_object()["inputs"].as_object();
    };
    // A case starts from a good graph and breaks one thing in it, so the error can be traced to
    // the edit.
    struct Case {
        const char* why;
        Edit edit;
        const char* node;  // the node the error is reported on
        const char* type;  // its first error's type
    } cases[] = {
        {"a link to a node that is not there", [&](json::object& g) { inputs(g, "8")["vae"] = link("30", 0); }, "8",
         "bad_linked_input"},
        {"a float where an integer belongs", [&](json::object& g) { inputs(g, "7")["steps"] = 25.0; }, "7",
         "invalid_input_type"},
        {"a text where an integer belongs", [&](json::object& g) { inputs(g, "5")["width"] = "1024"; }, "5",
         "invalid_input_type"},
        {"a text where a number belongs", [&](json::object& g) { inputs(g, "7")["cfg"] = "1.0"; }, "7",
         "invalid_input_type"},
        {"a model file the engine does not have",
         [&](json::object& g) { inputs(g, "1")["unet_name"] = "tamsel_image_turbo_fp8_scaled.safetensors"; }, "1",
         "value_not_in_list"},
        {"a model file of another folder",
         [&](json::object& g) { inputs(g, "3")["vae_name"] = "qwen3vl_8b_int8_convrot.safetensors"; }, "3",
         "value_not_in_list"},
        {"an image that was never uploaded",
         [&](json::object& g) {
             // Nothing links to this node, so the case also shows that nodes which the saved image
             // does not depend on are checked.
             g["10"] = {{"class_type", "LoadImage"}, {"inputs", {{"image", "missing.png"}}}};
         },
         "10", "custom_validation_failed"},
        {"a node without class_type", [&](json::object& g) { g["6"].as_object().erase("class_type"); }, "6",
         "missing_node_type"},
        {"a node type of the other deployment",
         [&](json::object& g) { g["4"].as_object()["class_type"] = "TextEncodeTamselEdit"; }, "4", "missing_node_type"},
        {"a node without inputs", [&](json::object& g) { g["3"].as_object().erase("inputs"); }, "3", "invalid_inputs"},
        {"a required input left out", [&](json::object& g) { inputs(g, "7").erase("seed"); }, "7",
         "required_input_missing"},
        {"a link of three members",
         [&](json::object& g) {
             inputs(g, "8")["vae"] = json::array{"3", 0, 0};
         },
         "8", "bad_linked_input"},
        {"a link with a numeric node id",
         [&](json::object& g) {
             // Ids are strings in the graph, so the number 3 does not count as "3".
             inputs(g, "8")["vae"] = json::array{3, 0};
         },
         "8", "bad_linked_input"},
        {"a literal where a link belongs", [&](json::object& g) { inputs(g, "8")["vae"] = "3"; }, "8",
         "bad_linked_input"},
        {"an output the node does not have", [&](json::object& g) { inputs(g, "7")["latent_image"] = link("5", 1); },
         "7", "bad_linked_input"},
        {"an output of the wrong type", [&](json::object& g) { inputs(g, "7")["latent_image"] = link("4", 0); }, "7",
         "return_type_mismatch"},
        {"a negative seed", [&](json::object& g) { inputs(g, "7")["seed"] = -1; }, "7", "value_smaller_than_min"},
        {"a side the stand-in does not render", [&](json::object& g) { inputs(g, "5")["width"] = 16384; }, "5",
         "value_bigger_than_max"},
        {"more images than it renders", [&](json::object& g) { inputs(g, "5")["batch_size"] = 64; }, "5",
         "value_bigger_than_max"},
        {"a second SaveImage", [&](json::object& g) { g["19"] = g["9"]; }, "19", "duplicate_output"},
        {"links that loop",
         [&](json::object& g) {
             // Turns node 6 into a type that takes a model and gives one. Its link to itself is
             // then right in type, and the loop is what gets reported.
             g["6"].as_object()["class_type"] = "ModelSamplingAuraFlow";
             inputs(g, "6") = {{"model", link("6", 0)}, {"shift", 1.0}};
         },
         "6", "dependency_cycle"},
        {"a node that is no object", [&](json::object& g) { g["6"] = 5; }, "6", "invalid_node"},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so no edit is left over for the next.
        json::object g = qwen_text_graph("p", 1024, 1024);
        c.edit(g);
        CurlResult r = queue(service, g);
        ASSERT_EQ(r.status, 200) << c.why << ": " << r.body;
        json::object a = r.json().as_object();
        EXPECT_FALSE(a.contains("prompt_id")) << c.why;
        EXPECT_EQ(a.at("error").at("type"), "prompt_outputs_failed_validation") << c.why;
        const json::object& errors = a.at("node_errors").as_object();
        // Asserted so that the `at` calls below have an entry to read. Errors on other nodes are
        // allowed and not looked at.
        ASSERT_TRUE(errors.contains(c.node)) << c.why << ": " << r.body;
        EXPECT_EQ(errors.at(c.node).at("errors").at(0).at("type"), c.type) << c.why << ": " << r.body;
        EXPECT_TRUE(errors.at(c.node).at("errors").at(0).at("message").is_string());
    }
    // A refused graph is neither recorded as a prompt nor queued; checked once, over all the cases
    // together.
    EXPECT_TRUE(service.prompts().empty());
    EXPECT_EQ(queue_state(service), json::parse(R"({"queue_running": [], "queue_pending": []})"));
}

TEST_F(ComfyServiceTest, BodiesThatAreNoGraphAnswer400) {
    // These fail before any single node can be blamed, so `node_errors` is empty and the status is
    // 400 even with the default options.
    struct Case {
        std::string body;
        const char* type;
    } cases[] = {
        {"not json", "invalid_json"},
        {"[1]", "invalid_json"},
        {R"({"client_id": "x"})", "no_prompt"},
        {R"({"prompt": [1, 2]})", "invalid_prompt"},
        {R"({"prompt": {}})", "prompt_no_outputs"},  // nothing to save: an error of the whole prompt
    };
    for (const auto& c : cases) {
        CurlResult r = sandbox_test::post_json(service.base_url() + "/prompt", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.json().at("error").at("type"), c.type) << c.body;
        EXPECT_EQ(r.json().at("node_errors"), json::object{}) << c.body;
    }

    // As ComfyUI itself answers node errors, when a test asks for it.
    ComfyServiceOptions o = options("qwen");
    // Acts on graphs with node errors, which otherwise answer 200; the cases above get 400 without
    // it.
    o.node_error_status = 400;
    ComfyService strict(o);
    json::object g = qwen_text_graph("p", 512, 512);
    g["7"].as_object()["inputs"].as_object()["steps"] = 2.5;
    CurlResult r = queue(strict, g);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.json().at("node_errors").as_object().contains("7"));
}

TEST_F(ComfyServiceTest, JobEndingsAsTold) {
    // Endings are used up in the order given, one job each: the first job fails, the second ends
    // without images and the third ends as usual. They are set before the first job is queued,
    // since a job can run as soon as it arrives.
    service.end_jobs(ComfyJobEnd::error("CUDA out of memory. Tried to allocate 2.00 GiB"));
    service.end_jobs(ComfyJobEnd::no_images());
    std::string failed = queue_ok(service, qwen_text_graph("a", 256, 256));
    std::string empty = queue_ok(service, qwen_text_graph("b", 256, 256));
    std::string fine = queue_ok(service, qwen_text_graph("c", 256, 256));

    json::object f = finished(service, failed);
    EXPECT_EQ(f.at("status").at("status_str"), "error");
    EXPECT_EQ(f.at("status").at("completed"), false);
    EXPECT_EQ(f.at("outputs"), json::object{});
    const json::array& messages = f.at("status").at("messages").as_array();
    const json::value& last = messages.back();
    EXPECT_EQ(last.at(0), "execution_error");
    EXPECT_EQ(last.at(1).at("exception_message"), "CUDA out of memory. Tried to allocate 2.00 GiB");
    EXPECT_EQ(last.at(1).at("prompt_id"), json::value(failed));
    EXPECT_EQ(last.at(1).at("node_type"), "KSampler");

    // Status and `completed` look the same as for a good job, and only the empty outputs tell the
    // two apart, so a client has to check for images itself.
    json::object e = finished(service, empty);
    EXPECT_EQ(e.at("status").at("status_str"), "success");
    EXPECT_EQ(e.at("status").at("completed"), true);
    EXPECT_EQ(e.at("outputs"), json::object{});

    json::object ok = finished(service, fine);  // the endings were for the next two only
    EXPECT_EQ(ok.at("outputs").at("9").at("images").as_array().size(), 1u);

    // Every job until cleared.
    service.end_jobs(ComfyJobEnd::error("boom"), -1);
    // The -1 sets no limit, so two jobs in a row fail; with a count of one the second would
    // succeed.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(finished(service, queue_ok(service, qwen_text_graph("d", 256, 256))).at("status").at("status_str"),
                  "error");
    service.clear_job_ends();
    EXPECT_EQ(finished(service, queue_ok(service, qwen_text_graph("e", 256, 256))).at("status").at("status_str"),
              "success");
}

TEST_F(ComfyServiceTest, ANeverEndingJobHoldsTheQueueAndStillStops) {
    // The test's own service, as it has to be destroyed inside the test; the fixture's lives until
    // the test is over.
    auto s = std::make_unique<ComfyService>(options("qwen"));
    s->end_jobs(ComfyJobEnd::never_finishes());
    std::string stuck = queue_ok(*s, qwen_text_graph("stuck", 256, 256));
    std::string behind = queue_ok(*s, qwen_text_graph("behind", 256, 256));
    std::this_thread::sleep_for(100ms);  // many render times
    EXPECT_EQ(history(*s, stuck), json::object{});
    EXPECT_EQ(history(*s, behind), json::object{});
    json::object q = queue_state(*s);
    EXPECT_EQ(q.at("queue_running").at(0).at(1), json::value(stuck));
    EXPECT_EQ(q.at("queue_pending").at(0).at(1), json::value(behind));
    // A worker that waited for the stuck job to end would keep this call from returning, and the
    // test would hang.
    s.reset();  // joins the worker that holds the stuck job
}

TEST_F(ComfyServiceTest, CannedAnswersPerPath) {
    service.misbehave("/system_stats", canned(500, "{\"error\": \"engine crashed\"}"));
    EXPECT_EQ(sandbox_test::get(service.base_url() + "/system_stats").status, 500);
    Misbehaviour drop;
    drop.drop_connection = true;
    // Replaces the 500 above, which had no limit: after the one drop the real answer comes back,
    // not the 500.
    service.misbehave("/system_stats", drop, 1);
    EXPECT_EQ(sandbox_test::get(service.base_url() + "/system_stats").exit_code, 52);  // empty reply
    EXPECT_EQ(sandbox_test::get(service.base_url() + "/system_stats").status, 200);

    std::string id = queue_ok(service, qwen_text_graph("p", 256, 256));
    // Has to be done before the next line, because `finished` polls the same path that is about to
    // fail.
    finished(service, id);
    // `*` stands for the job id at the end of the path. Two requests that match get the 500, and
    // the third gets the real entry.
    service.misbehave("/history/*", canned(500, "Internal Server Error", "text/plain"), 2);
    EXPECT_EQ(sandbox_test::get(service.base_url() + "/history/" + id).status, 500);
    EXPECT_EQ(sandbox_test::get(service.base_url() + "/history/" + id).status, 500);
    EXPECT_TRUE(history(service, id).as_object().contains(id));

    service.misbehave("/queue", canned(200, "<html>not json</html>", "text/html"));
    // Fetched directly, because `queue_state` would try to parse the reply as JSON.
    EXPECT_EQ(sandbox_test::get(service.base_url() + "/queue").body, "<html>not json</html>");
    service.clear_misbehaviour();
    EXPECT_EQ(queue_state(service).at("queue_pending"), json::array{});
}

TEST_F(ComfyServiceTest, ViewServesOnlyItsFiles) {
    // Saves Tavrel/Local_00001_.png, the file that the cases ask for in right and wrong ways. As
    // the first job of a new engine it gets number 1.
    std::string id = queue_ok(service, qwen_text_graph("p", 256, 256));
    finished(service, id);
    // A file that is not there is 404, a file name with a path in it is 400, and a subfolder that
    // leads out is 403.
    struct Case {
        // Written already encoded: %2F is a slash, so the service has to decode the name before it
        // can see that it leaves the folder.
        std::string query;
        int status;
    } cases[] = {
        {"filename=Local_00001_.png&subfolder=Tavrel&type=output", 200},
        {"filename=Local_00001_.png&subfolder=Tavrel", 200},  // type defaults to output
        {"filename=Local_00001_.png", 404},                   // the subfolder matters
        {"filename=Local_00001_.png&subfolder=Tavrel&type=input", 404},
        {"filename=Local_00009_.png&subfolder=Tavrel", 404},
        {"subfolder=Tavrel", 404},  // no file named
        {"filename=..%2Fsecret&subfolder=Tavrel", 400},
        {"filename=Local_00001_.png&subfolder=..%2F..", 403},
    };
    for (const auto& c : cases) {
        CurlResult r = sandbox_test::get(service.base_url() + "/view?" + c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
    }
}

TEST_F(ComfyServiceTest, GoesDownAndComesBackOnItsPort) {
    // Kept to compare after the restart: a client that holds the base URL can only find the engine
    // again if the port stays the same.
    const int port = service.port();
    std::string id = queue_ok(service, qwen_text_graph("p", 256, 256));
    finished(service, id);
    service.down();
    EXPECT_TRUE(service.is_down());
    CurlResult refused = sandbox_test::get(service.base_url() + "/system_stats");
    // Differs from 52 in `CannedAnswersPerPath`, where a connection is made and then dropped; here
    // nothing is listening.
    EXPECT_EQ(refused.exit_code, 7) << refused.error;  // could not connect
    service.up();
    EXPECT_FALSE(service.is_down());
    EXPECT_EQ(service.port(), port);
    EXPECT_EQ(sandbox_test::get(service.base_url() + "/system_stats").status, 200);
    EXPECT_TRUE(history(service, id).as_object().contains(id));  // what it kept stays
    service.stop();
    // `down` can be undone and `stop` cannot, so this call has no effect.
    service.up();  // no longer
    EXPECT_TRUE(service.is_down());
}

TEST_F(ComfyServiceTest, ReceivedRecordsEveryRequest) {
    sandbox_test::get(service.base_url() + "/system_stats");
    sandbox_test::post_json(service.base_url() + "/free", R"({"unload_models": true})");
    sandbox_test::get(service.base_url() + "/nowhere");
    std::vector<Received> got = service.received();
    // The exact count holds because no polling helper was used; `finished` would add requests of
    // its own.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].path, "/system_stats");
    EXPECT_EQ(got[1].method, "POST");
    EXPECT_EQ(got[1].body, R"({"unload_models": true})");
    EXPECT_EQ(got[2].path, "/nowhere");
}

}  // namespace
}  // namespace sandbox
