#include "local_engine/generate.h"

#include "core/clock.h"
#include "local_engine/comfy_client.h"
#include "local_engine/dims.h"
#include "local_engine/engines.h"
#include "local_engine/local_engine_error.h"
#include "local_engine/reference_image.h"
#include "local_engine/workflows.h"
#include "platform/random.h"

#include <mutex>

namespace local_engine {

namespace {

// GPU_LOCK: one local image at a time in the whole process. Held from the
// deadline check to the end of the download.
std::mutex& gpu_lock() {
    static std::mutex lock;
    return lock;
}

// A random seed from 0 up to but not including 2^31, from a random UUID.
std::int64_t random_seed() {
    std::string hex = platform::random_uuid4();
    std::uint64_t v = 0;
    for (char c : hex) {
        if (c == '-') continue;
        v = (v << 4) | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);  // the low 64 bits
    }
    return static_cast<std::int64_t>(v % 2147483648ULL);
}

std::string reference_name() {
    std::string hex = platform::random_uuid4();
    std::string digits;
    for (char c : hex)
        if (c != '-' && digits.size() < 10) digits += c;
    return "tavrel_" + digits + ".png";
}

}  // namespace

std::string generate(const LocalSettings& cfg, const GenerateRequest& r, const codec::ImageCodec* codec) {
    const std::string engine = pick_engine(cfg);
    const double deadline = r.deadline ? *r.deadline : core::wall_now() + cfg.timeout_s;
    const Dims size = dims(r.size.empty() ? "1K" : r.size, r.ratio.empty() ? "1:1" : r.ratio, cfg.max_edge);
    const std::int64_t seed = r.seed ? *r.seed : random_seed();
    std::optional<std::string> ref_png;
    if (r.ref) ref_png = ref_bytes(*r.ref, codec, deadline);

    core::emit(r.on_event, core::queued_event());
    std::lock_guard gpu(gpu_lock());
    // Asked only now that the card is ours: a withdrawal that comes later
    // finds the image already under way, one that came earlier stops it here.
    if (r.before_start) r.before_start();
    if (core::wall_now() >= deadline) throw LocalEngineError(QUEUE_TIMEOUT);

    // Two engines share one card: before this one works, the other is asked
    // to unload its models, and only when nothing of its own runs or waits.
    const std::string other = engine == "qwen" ? "tamsel" : "qwen";
    if (cfg.engine == "auto" && engine_status(cfg, other, /*probe=*/false).models_present)
        Comfy(engine_url(cfg, other)).free_if_idle();

    Comfy client(engine_url(cfg, engine), Comfy::DEFAULT_TIMEOUT_S, Comfy::IMAGE_MAX_BYTES, deadline);
    const double started = core::wall_now();
    try {
        core::emit(r.on_event, core::attempt_event(1, core::LOCAL_LABEL));
        std::optional<std::string> stored;
        if (ref_png) stored = client.upload(*ref_png, reference_name());
        auto graph = build_workflow(cfg, engine, r.prompt, size.width, size.height, seed, stored, r.negative);
        std::string prompt_id = client.queue(graph);
        auto images = client.wait(prompt_id, deadline);
        std::string png = client.download(images.front());
        client.close();
        core::emit(r.on_event, core::success_event(1, core::LOCAL_LABEL, core::round1(core::wall_now() - started)));
        return png;
    } catch (const ComfyTransportError& e) {
        client.close();
        throw LocalEngineError(std::string(CANNOT_CONNECT) + e.kind());
    } catch (...) {
        client.close();
        throw;
    }
}

}  // namespace local_engine
