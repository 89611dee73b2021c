// ComfyUI's answer to GET /history/<id>, read for one prompt id. The id is
// the text before the first NUL byte, the body the rest.
#include "fuzz/fuzz_input.h"
#include "fuzz/targets.h"
#include "local_engine/comfy_client.h"
#include "local_engine/local_engine_error.h"

namespace fuzz {

int fuzz_comfy_history(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::string prompt_id(in.until('\0'));
    std::string_view body = in.rest();
    try {
        auto images = local_engine::read_history_answer(body, prompt_id);
        if (images && images->empty()) broken("read_history_answer: finished without images");
    } catch (const local_engine::LocalEngineError&) {
    } catch (const local_engine::ComfyTransportError& e) {
        if (e.kind() != "InvalidAnswer") broken("read_history_answer: a transport failure from a body");
    }
    return 0;
}

}  // namespace fuzz
