#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace platform {

namespace {

// 10 as "10", 0.5 as "0.5": as a person writes the limit.
std::string seconds_text(double s) {
    std::ostringstream out;
    out << s;
    return out.str();
}

using Clock = std::chrono::steady_clock;

constexpr const char* ALLOWED_SCHEMES = "http,https";

struct Transfer {
    HttpReply reply;
    std::size_t max_body = DEFAULT_MAX_BODY_BYTES;
    double read_timeout_s = 30;
    Clock::time_point end;  // the call's deadline
    Clock::time_point last_byte = Clock::now();
    curl_off_t last_down = 0, last_up = 0;
    bool stalled = false;
    bool out_of_time = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t take = size * n;
    std::size_t room = t->max_body - std::min(t->max_body, t->reply.body.size());
    if (take > room) {
        // Enough is kept: ending the transfer here (libcurl reports a write
        // error) stops a peer that would send without end.
        t->reply.body.append(data, room);
        t->reply.truncated = true;
        return 0;
    }
    t->reply.body.append(data, take);
    return take;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        t->reply.headers.clear();  // a new answer after a redirect or a 100
        // "HTTP/1.1 404 Not Found": the reason follows the second space.
        auto first = line.find(' ');
        auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        std::string_view reason = second == std::string_view::npos ? std::string_view() : line.substr(second + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
        t->reply.reason = std::string(reason);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.remove_suffix(1);
        t->reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * n;
}

// The read time-out: aborts when neither direction moved for too long.
// libcurl's own low-speed limit averages over seconds and overshoots. The
// deadline is libcurl's own whole-transfer limit too; this catches it on
// the same tick.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(user);
    auto now = Clock::now();
    if (now >= t->end) {
        t->out_of_time = true;
        return 1;
    }
    if (down != t->last_down || up != t->last_up) {
        t->last_down = down;
        t->last_up = up;
        t->last_byte = now;
        return 0;
    }
    if (std::chrono::duration<double>(now - t->last_byte).count() > t->read_timeout_s) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

HttpFailure::Kind kind_of(CURLcode rc) {
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return HttpFailure::Kind::timeout;
    case CURLE_COULDNT_CONNECT: return HttpFailure::Kind::connect;
    case CURLE_COULDNT_RESOLVE_HOST: return HttpFailure::Kind::resolve;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY: return HttpFailure::Kind::proxy;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return HttpFailure::Kind::tls;
    default: return HttpFailure::Kind::other;
    }
}

// The scheme of a URL as libcurl resolved it ("file" for "FILE:///x", "ftp"
// for a bare "ftp.example.com"), lower-cased.
std::string scheme_of(std::string_view url) {
    std::string scheme(url.substr(0, url.find(':')));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

constexpr int MAX_REDIRECTS = 30;

// A header's name or value as it may go on the wire: no control character
// (a tab is allowed inside a value).
bool field_clean(std::string_view text, bool value) {
    for (unsigned char c : text)
        if ((c < 0x20 && !(value && c == '\t')) || c == 0x7f) return false;
    return true;
}

// A header name for a message: printable ASCII only.
std::string printable_name(std::string_view name) {
    std::string out;
    for (unsigned char c : name.substr(0, 64)) out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string deadline_text(double allowed_s) {
    return "Timed out (" + seconds_text(std::round(allowed_s * 10) / 10) + " s allowed for the whole exchange)";
}

// Scheme, host and port of a URL (the port filled in from the scheme), as
// libcurl parses it; none when it cannot be parsed.
struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const char* url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<Origin> out;
    if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
        auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
            char* text = nullptr;
            if (curl_url_get(u, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
            std::string s(text);
            curl_free(text);
            for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
        };
        auto scheme = part(CURLUPART_SCHEME, 0), host = part(CURLUPART_HOST, 0),
             port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
        if (scheme && host && port) out = Origin{*scheme, *host, *port};
    }
    curl_url_cleanup(u);
    return out;
}

std::optional<Origin> origin_of(const std::string& url) {
    return origin_of(url.c_str());
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

}  // namespace

void http_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

double epoch_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

HttpReply http_fetch(const HttpCall& call) {
    if (!call.deadline) throw std::invalid_argument("HttpCall without a deadline");
    bool secret = call.carries_secret;
    for (const auto& [k, v] : call.headers) {
        // Whatever a peer once said (a token, an id) may sit in a header:
        // a line break there would add headers of its own. The value is not
        // named: it may be the secret.
        if (!field_clean(k, false) || !field_clean(v, true))
            throw HttpFailure(HttpFailure::Kind::other, "请求头含有控制字符：" + printable_name(k));
        if (iequals(k, "Authorization")) secret = true;
    }
    const double left_s = *call.deadline - epoch_now();
    if (left_s <= 0) throw HttpFailure(HttpFailure::Kind::timeout, "Timed out (the call's deadline had passed)");

    http_global_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw HttpFailure(HttpFailure::Kind::other, "curl_easy_init failed");
    CURL* h = curl.get();

    Transfer t;
    t.read_timeout_s = call.read_timeout_s;
    t.max_body = call.max_body_bytes;
    t.end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(left_s));
    char error[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [k, v] : call.headers) headers.reset(curl_slist_append(headers.release(), (k + ": " + v).c_str()));
    // libcurl would otherwise announce large bodies and wait for a go-ahead.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));

    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    if (call.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    static const std::string no_body;
    std::unique_ptr<curl_mime, MimeDeleter> form;
    if (!call.form.empty()) {
        form.reset(curl_mime_init(h));
        for (const FormPart& p : call.form) {
            curl_mimepart* part = curl_mime_addpart(form.get());
            curl_mime_name(part, p.name.c_str());
            curl_mime_data(part, p.data.data(), p.data.size());
            if (p.filename) curl_mime_filename(part, p.filename->c_str());
            if (p.content_type) curl_mime_type(part, p.content_type->c_str());
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get());
    } else {
        const std::string* body = call.body ? &*call.body : nullptr;
        // A POST without a body still says so, with a length of 0.
        if (!body && call.method != "GET" && call.method != "HEAD" && call.method != "DELETE") body = &no_body;
        if (body) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        }
    }
    // Only the web's two schemes, for the first request and every redirect: a
    // peer's answer must never make us read a local file (file://) or speak
    // another protocol to a host it names.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, ALLOWED_SCHEMES);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, ALLOWED_SCHEMES);
    // Redirects are followed here, one request at a time, so that each is
    // checked before anything is sent to where it points.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(call.connect_timeout_s * 1000));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (call.proxy) curl_easy_setopt(h, CURLOPT_PROXY, call.proxy->c_str());

    const std::optional<Origin> home = origin_of(call.url);
    std::string url = call.url;
    for (int hops = 0;; ++hops) {
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        // libcurl's whole-transfer limit, from the time left at this hop.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(t.end - Clock::now()).count();
        if (left <= 0) throw HttpFailure(HttpFailure::Kind::timeout, deadline_text(left_s));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(left, LONG_MAX)));
        t.reply = {};
        t.last_byte = Clock::now();
        t.last_down = t.last_up = 0;
        error[0] = 0;

        CURLcode rc = curl_easy_perform(h);
        if (rc == CURLE_WRITE_ERROR && t.reply.truncated) rc = CURLE_OK;
        if (rc != CURLE_OK) {
            if (t.stalled && !t.out_of_time)
                throw HttpFailure(HttpFailure::Kind::timeout,
                                  "Read timed out (no data for " + seconds_text(call.read_timeout_s) + " s)");
            if (t.out_of_time ||
                (rc == CURLE_OPERATION_TIMEDOUT && Clock::now() + std::chrono::milliseconds(20) >= t.end))
                throw HttpFailure(HttpFailure::Kind::timeout, deadline_text(left_s));
            if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
                // The URL refused is the one libcurl was at: the first, or a redirect's.
                char* at = nullptr;
                curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &at);
                throw HttpFailure(HttpFailure::Kind::other, "不支持的网址协议：" + scheme_of(at ? at : url.c_str()));
            }
            std::string text = error[0] ? error : curl_easy_strerror(rc);
            throw HttpFailure(kind_of(rc), text);
        }
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.reply.status);
        const long status = t.reply.status;
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        char* next = nullptr;
        if (redirect && call.follow_redirects) curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
        // No redirect to follow: this answer is the answer. Nor is one
        // followed that would take a secret to another origin.
        if (!next || (secret && (!home || origin_of(next) != home))) return std::move(t.reply);
        if (hops == MAX_REDIRECTS)
            throw HttpFailure(HttpFailure::Kind::other,
                              "Maximum (" + std::to_string(MAX_REDIRECTS) + ") redirects followed");
        // As browsers do: 303 asks for a GET, and so do 301 and 302 after a
        // POST; 307 and 308 repeat the request as it was.
        if (status == 303 || ((status == 301 || status == 302) && call.method == "POST")) {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }
        url = next;
    }
}

}  // namespace platform
