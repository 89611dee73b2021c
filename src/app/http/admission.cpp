/*
 * Judges a request by its head and builds the JSON refusal when it may not go on. refuse_foreign
 * counts the Host headers, then checks the host's value, then the Origin of a POST, and the first
 * check that fails gives the answer. Host and Origin are held against the same two names through
 * one_of_ours.
 */
#include "app/http/admission.h"

#include "core/json.h"
#include "core/text.h"

#include <string>

namespace app {

namespace {

// The whole text must match, case aside: for port 8080, LOCALHOST:8080 passes, while localhost
// alone or localhost:80801 does not.
bool one_of_ours(std::string_view authority, const std::string& port) {
    for (std::string_view host : {"127.0.0.1:", "localhost:"})
        if (core::iequals(authority, std::string(host) + port)) return true;
    return false;
}

}  // namespace

HttpResponse front_refusal(int status, std::string_view message, HeaderList extra) {
    std::string body = core::to_json(boost::json::object{{"error", message}});
    HttpResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json; charset=utf-8"},
                 {"Content-Length", std::to_string(body.size())},
                 {"Cache-Control", "no-store"},
                 {"Connection", "close"}};
    for (auto& h : extra) r.headers.push_back(std::move(h));
    r.body = std::move(body);
    return r;
}

std::optional<HttpResponse> refuse_foreign(const HttpRequest& head, int port) {
    const std::string p = std::to_string(port);
    const std::string own = "127.0.0.1:" + p;
    // Proxies and servers disagree on which of two Host headers counts: a
    // request that names two is no request for us.
    int hosts = 0;
    for (const auto& [name, value] : head.headers) hosts += core::iequals(name, "Host") ? 1 : 0;
    if (hosts > 1) return front_refusal(400, "请求头中有多个 Host，无法确定请求的目标");
    // A missing Host is read as empty text, matches neither name and gets the 421.
    if (!one_of_ours(core::trim(head.header("Host").value_or("")), p))
        return front_refusal(421, "本服务只接受发往 " + own + " 或 localhost:" + p + " 的请求");
    if (head.method == "POST") {
        if (auto origin = head.header("Origin")) {
            std::string_view o = core::trim(*origin);
            constexpr std::string_view scheme = "http://";
            // The length is tested first so that both substr calls stay in range. An Origin of
            // "null" is too short, and an https one differs in its scheme; both are refused.
            bool ours = o.size() > scheme.size() && core::iequals(o.substr(0, scheme.size()), scheme) &&
                        one_of_ours(o.substr(scheme.size()), p);
            if (!ours) return front_refusal(403, "拒绝来自其他网页的请求：只有本服务自己的页面可以提交");
        }
    }
    return std::nullopt;
}

}  // namespace app
