// One outgoing HTTP(S) request on libcurl: an absolute deadline for the whole
// exchange, connect and read time-outs (the read time-out is the longest wait
// for further data), redirects, proxies, whole bodies in and out with a cap
// on the answer. Only http and https are spoken, redirects included, and a
// call that carries a secret follows no redirect to another origin. Every
// module's client is built on this; it knows nothing of their contracts. Any
// thread; one transfer per call.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// One part of a multipart/form-data body: a field, or a file when it has a
// file name.
struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
};

// The longest answer body kept unless a call says otherwise.
inline constexpr std::size_t DEFAULT_MAX_BODY_BYTES = 1u << 20;

struct HttpCall {
    std::string method = "GET";
    std::string url;
    // Sent as given; a name or value holding a control character (a line
    // break would start a header of its own) refuses the call unsent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // none: no body at all
    std::vector<FormPart> form;       // when not empty: the body, as multipart/form-data (`body` unused)
    // Seconds since the epoch by which the whole exchange (name look-up,
    // connect, request, answer, every redirect) has ended: past it the call
    // fails as a time-out. Required: a call without one is refused.
    std::optional<double> deadline;
    double connect_timeout_s = 30;
    double read_timeout_s = 30;  // gives up when no byte arrived for this long
    bool follow_redirects = true;
    // A password or token rides on the call (in its body, say): a redirect
    // is followed only within the call's own origin (scheme, host and port).
    // A call with an Authorization header counts as one without being told.
    bool carries_secret = false;
    // Unset: the environment's proxy settings, as any program would use them.
    // Empty: a direct connection whatever the environment says. Otherwise the
    // proxy URL, e.g. "socks5h://127.0.0.1:1080".
    std::optional<std::string> proxy;
    // The body is kept up to this many bytes and the transfer ends there,
    // the answer counting as complete (`HttpReply::truncated`).
    std::size_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;
};

struct HttpReply {
    long status = 0;     // after redirects
    std::string reason;  // the status line's reason phrase ("Not Found"), when the server sent one
    std::vector<std::pair<std::string, std::string>> headers;  // of the last answer
    std::string body;
    bool truncated = false;  // the body was cut at `max_body_bytes`
};

// The request could not be completed: no answer came, or it broke off.
class HttpFailure : public std::runtime_error {
public:
    enum class Kind { timeout, connect, resolve, proxy, tls, other };
    HttpFailure(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind() const { return kind_; }
    // The name the failure goes by in the messages built from it ("{name}:
    // {text}"), fixed here so that they do not change with the HTTP library.
    std::string_view name() const { return name_of(kind_); }
    static constexpr std::string_view name_of(Kind kind) {
        switch (kind) {
        case Kind::timeout: return "Timeout";
        case Kind::connect: return "ConnectError";
        case Kind::resolve: return "ResolveError";
        case Kind::proxy: return "ProxyError";
        case Kind::tls: return "TlsError";
        case Kind::other: break;
        }
        return "HttpError";
    }

private:
    Kind kind_;
};

// Sends the call and returns the answer, whatever its status (a redirect
// that is not followed is the answer). Throws HttpFailure when there is no
// complete answer; a URL or redirect of any scheme but http and https is
// refused with "不支持的网址协议：" and the scheme. Throws
// std::invalid_argument for a call without a deadline.
HttpReply http_fetch(const HttpCall& call);

// Seconds since the epoch, as deadlines count them.
double epoch_now();
// The deadline `seconds` from now.
inline double deadline_after(double seconds) {
    return epoch_now() + seconds;
}

// Initialises the library once per process; call before starting threads.
void http_global_init();

}  // namespace platform
