#include "netio/request_reader.h"

#include "netio/content_length.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <optional>

namespace netio {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// Bytes asked of the socket per read, head or body.
constexpr std::size_t READ_SIZE = 64 * 1024;

// Beast's request parser, keeping the head in a RequestHead and appending the
// body, as it arrives, to a string of the caller's (or dropping it).
class Parser final : public http::basic_parser<true> {
public:
    Parser(RequestHead& head, bool keep_chunked) : head_(head), keep_chunked_(keep_chunked) {}

    // The Content-Length values to keep in the head in place of the ones
    // the parser is given, in order (nullptr: keep what it is given).
    void set_received_lengths(const std::vector<std::string>* received) { received_ = received; }
    // Where the body's bytes go (nullptr: dropped), the most it may carry,
    // how long it says it is (its memory grows no further), and the budget
    // share its memory is taken from.
    void set_body(std::string* body, const BodyRules& rules, std::uint64_t expected) {
        body_ = body;
        most_ = rules.most;
        share_ = rules.share;
        expected_ = expected;
        taken_ = 0;
        refusal_ = BodyStatus::complete;
    }
    // Why the parser stopped with body_limit: too_large, over_budget or
    // failed (no memory); complete when it did not.
    BodyStatus refusal() const { return refusal_; }

private:
    void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                         error_code& ec) override {
        try {
            head_.set_request_line(method, target, version);
        } catch (const std::exception&) {
            ec = http::error::header_limit;
        }
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(http::field f, beast::string_view name, beast::string_view value, error_code& ec) override {
        if (is_header_done()) return;  // a trailer after a chunked body
        std::string_view kept = value;
        if (f == http::field::content_length && received_ && next_length_ < received_->size())
            kept = (*received_)[next_length_++];
        try {
            head_.add_field(name, kept);
        } catch (const std::exception&) {
            ec = http::error::header_limit;
        }
    }
    void on_header_impl(error_code&) override {}
    // An announced length sets nothing aside: it is only what the peer said.
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view s, error_code& ec) override { return take(s, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view s, error_code& ec) override {
        if (keep_chunked_) return take(s, ec);
        return count(s.size(), ec) ? s.size() : 0;
    }
    void on_finish_impl(error_code&) override {}

    bool refuse(BodyStatus why, error_code& ec) {
        refusal_ = why;
        ec = http::error::body_limit;
        return false;
    }

    // Counts bytes of body against the cap, kept or not.
    bool count(std::size_t n, error_code& ec) {
        if (n > most_ - std::min(taken_, most_)) return refuse(BodyStatus::too_large, ec);
        taken_ += n;
        return true;
    }

    std::size_t take(beast::string_view s, error_code& ec) {
        if (!count(s.size(), ec)) return 0;
        if (!body_) return s.size();
        try {
            // The string grows by doubling, as far as the announced length
            // and no further, and only once the bytes are here; its memory is
            // taken from the budget first.
            const std::size_t need = body_->size() + s.size();
            if (need > body_->capacity()) {
                std::size_t grown = std::max<std::size_t>(need, 2 * body_->capacity());
                if (expected_ >= need && grown > expected_) grown = static_cast<std::size_t>(expected_);
                if (share_ && !share_->grow(grown - body_->capacity())) {
                    refuse(BodyStatus::over_budget, ec);
                    return 0;
                }
                // A fresh string of just that size: reserve() on the old one
                // would double it past the announced length.
                std::string larger;
                larger.reserve(grown);
                larger.append(*body_);
                body_->swap(larger);
            }
            body_->append(s.data(), s.size());
        } catch (const std::exception&) {
            refuse(BodyStatus::failed, ec);  // more than this process can hold
            return 0;
        }
        return s.size();
    }

    RequestHead& head_;
    const bool keep_chunked_;
    const std::vector<std::string>* received_ = nullptr;
    std::size_t next_length_ = 0;
    std::string* body_ = nullptr;
    std::uint64_t most_ = UINT64_MAX;
    BodyBudget::Share* share_ = nullptr;
    std::uint64_t expected_ = 0;  // the announced length; 0 when unknown
    std::uint64_t taken_ = 0;     // bytes of body so far
    BodyStatus refusal_ = BodyStatus::complete;
};

bool is_head_limit(const error_code& ec) {
    return ec == http::error::header_limit || ec == http::error::buffer_overflow;
}

// Whether the parser refuses `start`, the beginning of a head that has no
// line end yet, as it stands (a TLS hello, binary noise). A start that is
// merely long is for the size limit to judge.
bool refused_as_it_stands(std::string_view start, std::size_t head_limit) {
    RequestHead scratch;
    Parser probe(scratch, false);
    probe.header_limit(static_cast<std::uint32_t>(head_limit));
    error_code ec;
    probe.put(net::buffer(start.data(), start.size()), ec);
    return ec && ec != http::error::need_more && !is_head_limit(ec);
}

}  // namespace

struct RequestReader::Impl {
    Impl(TimedStream& s, ReaderLimits l) : stream(s), limits(l) {}

    HeadStatus read_head(RequestHead& head);
    HeadStatus finish_head(RequestHead& head, std::string_view fields);
    BodyStatus read_body(std::string* body, const BodyRules& rules);
    BodyStatus read_body_in_time(std::string* body, const BodyRules& rules);
    bool send_continue();
    // Reads what the socket has, up to `most` bytes, into the buffer; false
    // with `ec` set when nothing came.
    bool fill(std::size_t most, error_code& ec);

    TimedStream& stream;
    const ReaderLimits limits;
    beast::flat_buffer buffer;  // bytes read and not yet parsed
    std::optional<Parser> parser;
    LengthFields lengths;
    std::string parse_instead;  // the field block as the parser reads it, when it had to be rewritten
    bool in_step = true;        // the next byte in the buffer or on the socket starts a request
    bool continue_owed = false;
};

bool RequestReader::Impl::fill(std::size_t most, error_code& ec) {
    std::size_t n = stream.read_some(buffer.prepare(most), ec);
    buffer.commit(n);
    return !ec;
}

HeadStatus RequestReader::Impl::read_head(RequestHead& head) {
    head.clear();
    continue_owed = false;
    if (parser && !parser->is_done()) in_step = false;  // the last body was never read whole
    if (!in_step) return HeadStatus::closed;
    in_step = false;  // until a head has been read whole
    parser.emplace(head, limits.keep_chunked_bodies);
    parser->header_limit(static_cast<std::uint32_t>(limits.head_limit));
    parser->body_limit(boost::none);  // bodies carry images: no length is too long
    parser->eager(false);             // stop after the head
    lengths = {};

    struct ClearDeadline {
        TimedStream& s;
        ~ClearDeadline() { s.set_deadline(std::nullopt); }
    } clear_deadline{stream};
    bool deadline_set = false;
    bool probed = false;
    std::size_t line = 0;  // bytes of the request line, once parsed (they leave the buffer)
    std::size_t scan = 0;  // where the search for the line end, then for the blank line, goes on
    for (;;) {
        auto bytes = buffer.data();
        std::string_view data(static_cast<const char*>(bytes.data()), bytes.size());
        if (line == 0) {
            // The request line goes to the parser as soon as it is whole, so
            // that a request that is not HTTP is refused without waiting.
            std::string_view window = data.substr(0, limits.head_limit);
            std::size_t eol = window.find("\r\n", scan);
            if (eol != std::string_view::npos) {
                error_code ec;
                std::size_t used = parser->put(net::buffer(data.data(), eol + 2), ec);
                if (ec != http::error::need_more)
                    return is_head_limit(ec) ? HeadStatus::too_large : HeadStatus::malformed;
                // A whole line the parser takes nothing of still wants more
                // (a version shorter than "HTTP/1.1"): no later byte mends it.
                if (used == 0) return HeadStatus::malformed;
                buffer.consume(used);
                line = used;
                scan = 0;
                continue;
            }
            scan = window.empty() ? 0 : window.size() - 1;
            if (!probed && !data.empty()) {
                probed = true;
                if (refused_as_it_stands(data, limits.head_limit)) return HeadStatus::malformed;
            }
            if (data.size() >= limits.head_limit) return HeadStatus::too_large;
        } else {
            std::string_view window = data.substr(0, limits.head_limit - line);
            std::size_t end = std::string_view::npos;
            if (window.starts_with("\r\n")) {
                end = 2;  // no fields at all
            } else if (auto at = window.find("\r\n\r\n", scan); at != std::string_view::npos) {
                end = at + 4;
            } else {
                scan = window.size() >= 3 ? window.size() - 3 : 0;
            }
            if (end != std::string_view::npos) return finish_head(head, window.substr(0, end));
            if (line + data.size() >= limits.head_limit) return HeadStatus::too_large;
        }

        // The deadline runs from the first byte of the head; the wait for it
        // is the stream's quiet spell.
        if (!deadline_set && limits.head_deadline.count() > 0 && (line > 0 || !data.empty())) {
            stream.set_deadline(TimedStream::Clock::now() + limits.head_deadline);
            deadline_set = true;
        }
        error_code ec;
        // As much as the buffer has room for (a small head needs one read of
        // a few hundred bytes), up to READ_SIZE.
        if (!fill(beast::read_size(buffer, READ_SIZE), ec)) {
            if (ec == net::error::timed_out && stream.deadline_passed()) return HeadStatus::deadline;
            // Cut off inside the request line: still refused if it was not HTTP.
            auto rest = buffer.data();
            if (line == 0 && rest.size() > 0 &&
                refused_as_it_stands(std::string_view(static_cast<const char*>(rest.data()), rest.size()),
                                     limits.head_limit))
                return HeadStatus::malformed;
            return HeadStatus::closed;
        }
    }
}

HeadStatus RequestReader::Impl::finish_head(RequestHead& head, std::string_view fields) {
    lengths = normalise_content_lengths(fields, parse_instead);
    if (lengths.malformed) return HeadStatus::malformed;
    std::string_view parsed = lengths.rewritten ? std::string_view(parse_instead) : fields;
    parser->set_received_lengths(lengths.rewritten ? &lengths.received : nullptr);
    error_code ec;
    parser->put(net::buffer(parsed.data(), parsed.size()), ec);
    parser->set_received_lengths(nullptr);
    buffer.consume(fields.size());
    if (ec || !parser->is_header_done()) return is_head_limit(ec) ? HeadStatus::too_large : HeadStatus::malformed;

    bool bad_length = lengths.not_integer;
    head.set_framing(bad_length ? 0 : parser->content_length().value_or(0), parser->chunked(),
                     parser->keep_alive() && !bad_length);
    continue_owed = head.expects_continue() && !parser->is_done();
    // After a length that is not an integer nobody knows where the next
    // request starts: the body reads as empty and the connection ends.
    in_step = !bad_length;
    return bad_length ? HeadStatus::bad_length : HeadStatus::request;
}

bool RequestReader::Impl::send_continue() {
    if (!continue_owed) return true;
    continue_owed = false;
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    error_code ec;
    net::write(stream, net::buffer(CONTINUE.data(), CONTINUE.size()), ec);
    return !ec;
}

BodyStatus RequestReader::Impl::read_body(std::string* body, const BodyRules& rules) {
    if (body) body->clear();
    if (!parser || !parser->is_header_done()) return BodyStatus::failed;  // no head was read whole
    if (parser->is_done()) return BodyStatus::complete;
    if (!in_step) return BodyStatus::failed;  // this body already ended early or broke
    const auto announced = parser->content_length();
    if (announced && *announced > rules.most) {
        // Refused before a byte of it is asked for.
        in_step = false;
        continue_owed = false;
        return BodyStatus::too_large;
    }
    struct ClearDeadline {
        TimedStream& s;
        ~ClearDeadline() { s.set_deadline(std::nullopt); }
    } clear_deadline{stream};
    stream.set_deadline(TimedStream::Clock::now() + body_allowance(limits, announced.value_or(rules.most)));
    const BodyStatus got = read_body_in_time(body, rules);
    if (got != BodyStatus::complete) in_step = false;
    return got;
}

BodyStatus RequestReader::Impl::read_body_in_time(std::string* body, const BodyRules& rules) {
    if (!send_continue()) return BodyStatus::ended_early;
    struct DropBody {
        Parser& p;
        ~DropBody() { p.set_body(nullptr, {}, 0); }
    } drop_body{*parser};
    parser->set_body(body, rules, parser->content_length().value_or(0));
    parser->eager(true);
    for (;;) {
        while (buffer.size() > 0) {
            error_code ec;
            std::size_t used = parser->put(buffer.data(), ec);
            buffer.consume(used);
            if (parser->is_done()) return BodyStatus::complete;
            if (ec == http::error::need_more) {
                // Only a chunk's size line or the trailers wait for more bytes
                // in the buffer: they get no more room than a head.
                if (buffer.size() >= limits.head_limit) return BodyStatus::failed;
                break;
            }
            if (ec) return parser->refusal() != BodyStatus::complete ? parser->refusal() : BodyStatus::failed;
            if (used == 0) break;
        }
        // Big bodies in big reads; never past the body's end, so that the
        // buffer grows no more than the body needs.
        std::size_t most = READ_SIZE;
        if (auto left = parser->content_length_remaining()) most = std::clamp<std::uint64_t>(*left, 1, READ_SIZE);
        error_code ec;
        if (!fill(most, ec)) {
            if (ec == net::error::eof) {
                error_code end;
                parser->put_eof(end);
                if (!end && parser->is_done()) return BodyStatus::complete;
            }
            if (ec == net::error::timed_out && stream.deadline_passed()) return BodyStatus::deadline;
            return BodyStatus::ended_early;
        }
    }
}

std::chrono::milliseconds body_allowance(const ReaderLimits& limits, std::uint64_t bytes) {
    if (limits.body_min_rate == 0) return limits.body_base;
    // A day at most: a longer allowance is a wait for nothing.
    constexpr std::uint64_t LONGEST_S = 24 * 3600;
    const std::uint64_t rate = limits.body_min_rate;
    if (bytes / rate >= LONGEST_S) return limits.body_base + std::chrono::seconds(LONGEST_S);
    return limits.body_base + std::chrono::milliseconds(bytes / rate * 1000 + bytes % rate * 1000 / rate);
}

RequestReader::RequestReader(TimedStream& stream, ReaderLimits limits)
    : impl_(std::make_unique<Impl>(stream, limits)) {}

RequestReader::~RequestReader() = default;

HeadStatus RequestReader::read_head(RequestHead& head) {
    try {
        return impl_->read_head(head);
    } catch (const std::exception&) {
        // Out of memory for the buffer: nothing sensible can be said to the peer.
        impl_->in_step = false;
        return HeadStatus::closed;
    }
}

bool RequestReader::send_continue_if_asked() {
    return impl_->send_continue();
}

BodyStatus RequestReader::read_body(std::string& body, const BodyRules& rules) {
    try {
        return impl_->read_body(&body, rules);
    } catch (const std::exception&) {
        impl_->in_step = false;
        return BodyStatus::failed;
    }
}

BodyStatus RequestReader::discard_body(const BodyRules& rules) {
    try {
        return impl_->read_body(nullptr, rules);
    } catch (const std::exception&) {
        impl_->in_step = false;
        return BodyStatus::failed;
    }
}

}  // namespace netio
