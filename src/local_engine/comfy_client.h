// `Comfy`: a client of one ComfyUI engine, over the platform HTTP client:
// upload a reference image, queue a graph, wait for its history, download an
// output image, and ask an idle engine to free its graphics memory. Every
// request goes straight to the engine, whatever the environment's proxy
// settings say, with the client's time-out, and ends by the client's deadline
// when it has one. One client per generation (or per freed engine), used by
// one thread.
//
// Failures: an answer with status 400 or more, a graph rejected with
// `node_errors`, an execution error, a finished prompt without images and a
// passed deadline are LocalEngineError with the message for the user; a
// request that got no complete answer, or an answer that is not JSON, is a
// ComfyTransportError naming the kind of failure, which `generate` turns
// into "无法连接本机模型：<kind>".
#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace local_engine {

class ComfyTransportError : public std::runtime_error {
public:
    ComfyTransportError(std::string kind, const std::string& detail)
        : std::runtime_error(detail), kind_(std::move(kind)) {}
    const std::string& kind() const { return kind_; }  // "ConnectError", "Timeout", "InvalidAnswer", ...

private:
    std::string kind_;
};

// One image of a finished prompt's outputs, as /view takes it.
struct OutputImage {
    std::string filename;
    std::string subfolder;
    std::string type = "output";
};

// One answer of GET /history/<id>: the images of every output once the
// prompt has completed, nothing while it has not. An execution error and a
// completed prompt without images are LocalEngineError; a body that is not
// a JSON object is ComfyTransportError "InvalidAnswer".
std::optional<std::vector<OutputImage>> read_history_answer(std::string_view body, const std::string& prompt_id);

class Comfy {
public:
    static constexpr double DEFAULT_TIMEOUT_S = 60;
    static constexpr double POLL_S = 1.0;
    // The longest result image read; the engine's JSON answers may be 4 MB.
    // A longer answer fails as "AnswerTooLarge".
    static constexpr std::size_t IMAGE_MAX_BYTES = 64u << 20;

    // A download that starts after the deadline (the image was finished just
    // before it) still gets this long.
    static constexpr double DOWNLOAD_GRACE_S = 5;

    // `base`: the engine's base URL (a trailing "/" is dropped). Every
    // request ends within `timeout_s` and, when `deadline` (seconds since
    // the epoch) is given, by the deadline.
    explicit Comfy(std::string base, double timeout_s = DEFAULT_TIMEOUT_S,
                   std::size_t image_max_bytes = IMAGE_MAX_BYTES, std::optional<double> deadline = {});

    const std::string& base() const { return base_; }
    const std::string& client_id() const { return client_id_; }  // 32 hexadecimal digits

    // POST /upload/image: the PNG as the file part `image` under `name`;
    // the name ComfyUI stored it under (`name` when the answer has none).
    std::string upload(std::string_view png, const std::string& name) const;

    // POST /prompt with the graph and the client id; the prompt id.
    std::string queue(const boost::json::object& graph) const;

    // Polls GET /history/<id> every `poll_s` seconds, the first at once,
    // until the prompt has finished or `deadline` (seconds since the epoch)
    // has passed, a poll under way included; the images of every output, in
    // the answer's order.
    // `on_poll` is called after each unfinished poll.
    std::vector<OutputImage> wait(const std::string& prompt_id, double deadline, double poll_s = POLL_S,
                                  const std::function<void()>& on_poll = {}) const;

    // GET /view for one output image: its bytes. It may run past the
    // client's deadline by DOWNLOAD_GRACE_S.
    std::string download(const OutputImage& image) const;

    // Asks the engine to unload its models when nothing runs or waits on it
    // (GET /queue within 2 s, then POST /free within 5 s). Never fails.
    void free_if_idle() const noexcept;

    void close() noexcept {}  // nothing is held between requests

private:
    const std::string base_;
    const double timeout_s_;
    const std::size_t image_max_bytes_;
    const std::optional<double> deadline_;
    const std::string client_id_;
};

}  // namespace local_engine
