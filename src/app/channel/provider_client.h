// One request to the provider's image and text API in key-pool mode
// (`post_to_provider`: through the relay while it runs, never directly when
// the relay is required), and how the provider's error answers are read
// (`err_message` and the two classifiers). Any thread; many requests run at
// once and share only the pool's base URL and the relay.
#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace app {

class Pool;
class RelayGuard;

inline constexpr std::string_view READ_TIMEOUT_MSG = "本地读取超时（服务端可能仍在生成，可重试）";
inline constexpr std::string_view CHANNEL_BROKEN_MSG = "生成通道异常，正在重连";

inline constexpr double PROVIDER_CONNECT_TIMEOUT_S = 20;
// The longest answer read: image answers carry their images as Base64, text
// answers are small. Longer ones are cut off and the attempt fails.
inline constexpr std::size_t IMAGE_ANSWER_MAX_BYTES = 96u << 20;  // a 64 MB image as Base64, and room
inline constexpr std::size_t TEXT_ANSWER_MAX_BYTES = 4u << 20;
inline constexpr std::string_view ANSWER_TOO_LARGE_MSG = "生成服务的回答过大";

// How a request ended.
enum class Delivery {
    answered,       // a complete answer came: `status` and `body` are the provider's
    not_completed,  // no complete answer: `body` is the message for the user
    channel_down,   // the relay is required and cannot be brought up; nothing was sent
};

struct ProviderReply {
    Delivery delivery = Delivery::answered;
    int status = 0;    // the HTTP status, when answered
    std::string body;  // the answer's text (invalid UTF-8 replaced), or the message
};

class ProviderClient {
public:
    ProviderClient(const Pool& pool, RelayGuard& relay) : pool_(pool), relay_(relay) {}

    // One POST of `payload` to the pool's base URL followed by `path`, with
    // `key` as the bearer and `read_timeout_s` as the longest wait for
    // further data and for the whole answer. A failure of the relay's proxy stops the relay so that
    // the next request brings up a fresh one.
    ProviderReply post_to_provider(std::string_view path, const boost::json::object& payload, const std::string& key,
                                   double read_timeout_s) const;

private:
    const Pool& pool_;
    RelayGuard& relay_;
};

// The error text of an answer body, at most 300 characters.
std::string err_message(std::string_view body);

// The provider rejected the key: 401, 403, or a text saying the key is invalid.
bool is_auth_error(int status, std::string_view msg);
// The provider's queue is full: 429, 503, or a text saying so.
bool is_busy_error(int status, std::string_view msg);

}  // namespace app
