#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>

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
    std::optional<std::size_t> max_body;
    double read_timeout_s = 30;
    Clock::time_point last_byte = Clock::now();
    curl_off_t last_down = 0, last_up = 0;
    bool stalled = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t take = size * n;
    if (t->max_body) {
        std::size_t room = *t->max_body - std::min(*t->max_body, t->reply.body.size());
        if (take > room) {
            // Enough is kept: ending the transfer here (libcurl reports a
            // write error) stops a peer that would send without end.
            t->reply.body.append(data, room);
            t->reply.truncated = true;
            return 0;
        }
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
// libcurl's own low-speed limit averages over seconds and overshoots.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(user);
    auto now = Clock::now();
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

HttpReply http_fetch(const HttpCall& call) {
    http_global_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw HttpFailure(HttpFailure::Kind::other, "curl_easy_init failed");
    CURL* h = curl.get();

    Transfer t;
    t.read_timeout_s = call.read_timeout_s;
    t.max_body = call.max_body_bytes;
    char error[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [k, v] : call.headers) headers.reset(curl_slist_append(headers.release(), (k + ": " + v).c_str()));
    // libcurl would otherwise announce large bodies and wait for a go-ahead.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));

    curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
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
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, call.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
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

    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_WRITE_ERROR && t.reply.truncated) rc = CURLE_OK;
    if (rc != CURLE_OK) {
        if (t.stalled)
            throw HttpFailure(HttpFailure::Kind::timeout,
                              "Read timed out (no data for " + seconds_text(call.read_timeout_s) + " s)");
        if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
            // The URL refused is the one libcurl was at: the first, or a redirect's.
            char* at = nullptr;
            curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &at);
            throw HttpFailure(HttpFailure::Kind::other, "不支持的网址协议：" + scheme_of(at ? at : call.url.c_str()));
        }
        std::string text = error[0] ? error : curl_easy_strerror(rc);
        throw HttpFailure(kind_of(rc), text);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.reply.status);
    return std::move(t.reply);
}

}  // namespace platform
