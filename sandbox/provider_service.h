// The image and text provider's stand-in: POST /v1/images/generations and
// /v1/chat/completions with bearer keys, as the key pool calls them, and
// GET /files/NAME.png for the images it hands out by URL (real PNGs of the
// requested size and ratio, drawn from the prompt). Each key answers as its
// test tells it: a queue of behaviours per key (success by URL or base64,
// canned statuses and bodies, slow answers, bodies that are not JSON,
// dropped connections), and an ordinary success once its queue is empty.
// Tests steer it from their own thread while its server threads answer;
// every member is safe to call from any thread at any time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sandbox {

struct ProviderBehaviour {
    enum class Kind {
        generate,  // a real answer: an image (by URL, or base64) or a text completion
        canned,    // `status`, `body` and `content_type` as given
        drop,      // the connection is closed without an answer
    };
    Kind kind = Kind::generate;
    bool b64_json = false;  // generate: the image as data[0].b64_json in place of data[0].url
    int status = 200;       // canned
    std::string body;       // canned: sent as is
    std::string content_type = "application/json";
    int delay_ms = 0;  // every kind: wait this long first
    // generate and canned, as in StubReply: the answer cut, padded or trickled.
    std::optional<std::size_t> cut_after_body_bytes;  // the head and this much body, then the socket closes
    std::size_t filler_bytes = 0;                     // this many bytes of "x" after the body, streamed
    int trickle_bytes = 0;                            // > 0: sent this many bytes at a time ...
    int trickle_every_ms = 0;                         // ... with this pause after each piece

    static ProviderBehaviour image_url();  // the ordinary answer
    static ProviderBehaviour image_b64();
    static ProviderBehaviour canned(int status, std::string body, std::string content_type = "application/json");
    // {"error": {"message": M, "type": "api_error"}}
    static ProviderBehaviour error_message(int status, std::string_view message);
    // {"error": {"code": C}}: a code and no message
    static ProviderBehaviour error_code(int status, std::string_view code);
    static ProviderBehaviour not_json(std::string text = "<html><body>upstream hiccup</body></html>");
    static ProviderBehaviour slow(int delay_ms);  // the ordinary answer, late
    static ProviderBehaviour drop();

    // The provider's usual refusals.
    static ProviderBehaviour invalid_key();  // 401 "invalid api key"
    static ProviderBehaviour queue_full();   // 503 "queue is full"
    static ProviderBehaviour rate_limit();   // 429 "rate limit reached"
};

struct ProviderRequest {
    std::string method;
    std::string path;    // below "/v1" for the API ("/images/generations"), whole for files
    std::string bearer;  // the key the request carried; empty when it had none
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;

    std::optional<std::string> header(std::string_view name) const;  // first, case-insensitive
};

struct ProviderServiceOptions {
    int port = 0;         // 0: a port the system picks
    int image_scale = 1;  // every side of an image is divided by this (tests: 16 or more)
};

class StubServer;

class ProviderService {
public:
    explicit ProviderService(ProviderServiceOptions options = {});  // serving on 127.0.0.1 at once
    ~ProviderService();                                             // stops serving and joins every server thread
    ProviderService(const ProviderService&) = delete;
    ProviderService& operator=(const ProviderService&) = delete;

    int port() const;
    std::string origin() const;    // "http://127.0.0.1:PORT"
    std::string base_url() const;  // origin() followed by "/v1"

    // The next `times` API requests that carry `key` (on either path) get `b`,
    // after whatever is already queued for that key; -1: every request from
    // then on until the key's queue is cleared.
    void behave(const std::string& key, ProviderBehaviour b, int times = 1);
    void clear(const std::string& key);  // `key` answers normally again
    void clear_all();

    std::vector<ProviderRequest> received() const;  // every request so far, in order
    std::vector<std::string> bearers() const;       // the key of each API request, in order
    int images_served() const;                      // GET /files/ answers with an image

private:
    struct State;
    std::unique_ptr<State> state_;
    std::unique_ptr<StubServer> server_;  // last: stopped before the state goes
};

}  // namespace sandbox
