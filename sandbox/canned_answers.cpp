/*
 * Keeps canned answers by path and a log of requests, and decides per request which answer goes
 * out. The filter notes the request, picks and counts down a matching entry under the lock, then
 * builds the reply from its own copy of the entry with the lock released, so a slow route holds up
 * no other request.
 */
#include "sandbox/canned_answers.h"

#include "core/text.h"

namespace sandbox {

std::optional<std::string> Received::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (core::iequals(k, name)) return v;
    return std::nullopt;
}

void CannedAnswers::set(const std::string& path, Misbehaviour m, int times) {
    std::lock_guard guard(lock_);
    if (times == 0) {
        canned_.erase(path);
        return;
    }
    canned_.insert_or_assign(path, Canned{std::move(m), times < 0 ? -1 : times});
}

void CannedAnswers::clear() {
    std::lock_guard guard(lock_);
    canned_.clear();
}

StubReply CannedAnswers::filter(const StubRequest& r, const std::string& path, const StubHandler& next) {
    std::optional<Misbehaviour> m;
    {
        std::lock_guard guard(lock_);
        received_.push_back({r.method, path, r.body, r.headers, r.query});
        auto it = canned_.find(path);
        if (it == canned_.end()) {
            // No exact match: patterns are tried in key order and the first that fits wins, so
            // "/a*" is taken before "/auth*" for "/auth/me".
            for (it = canned_.begin(); it != canned_.end(); ++it) {
                const std::string& key = it->first;
                if (key.ends_with('*') && path.starts_with(std::string_view(key).substr(0, key.size() - 1))) break;
            }
        }
        if (it != canned_.end()) {
            m = it->second.answer;
            // An entry set for 2 requests goes to 1, then is erased at 0; -1 is never counted
            // down.
            if (it->second.remaining > 0 && --it->second.remaining == 0) canned_.erase(it);
        }
    }
    if (!m) return next(r);
    StubReply reply;
    if (m->drop_connection) {
        reply = StubReply::drop();
    } else if (m->pass_through) {
        reply = next(r);
    } else {
        reply = StubReply::text(m->status, std::move(m->body), std::move(m->content_type));
        for (auto& h : m->headers) reply.headers.push_back(std::move(h));
    }
    reply.delay_ms = m->delay_ms;
    reply.cut_after_body_bytes = m->cut_after_body_bytes;
    reply.filler_bytes = m->filler_bytes;
    reply.trickle_bytes = m->trickle_bytes;
    reply.trickle_every_ms = m->trickle_every_ms;
    return reply;
}

std::vector<Received> CannedAnswers::received() const {
    std::lock_guard guard(lock_);
    return received_;
}

}  // namespace sandbox
