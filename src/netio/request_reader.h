// Reads HTTP/1.1 requests off one connection, one after another (keep-alive
// and pipelined requests included), for a server that serves the connection
// on its own thread: first the whole head, which the caller checks before it
// decides to read the body, then the body. Holds against hostile peers: the
// head has a size limit and a deadline of its own, a body has a deadline of
// its own that grows with its length, a cap the caller sets, and takes memory
// only as its bytes arrive (from a budget the caller may share between
// connections), whatever length was announced. Owns the bytes read ahead; the
// stream stays the caller's. Never throws.
#pragma once

#include "netio/body_budget.h"
#include "netio/request_head.h"
#include "netio/timed_stream.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace netio {

struct ReaderLimits {
    std::size_t head_limit = 64 * 1024;  // bytes of a head: request line, fields and the blank line
    // From the first byte of a head to its last (0: no deadline). The wait
    // for that first byte is the stream's quiet spell.
    std::chrono::milliseconds head_deadline{30'000};
    // A body must arrive whole within body_base + its length / body_min_rate
    // from the moment it is asked for (a chunked body: its cap for its
    // length), so that a client trickling a byte now and then holds no
    // thread for long while a big upload over a slow link still gets
    // through. A body_min_rate of 0: body_base alone.
    std::chrono::milliseconds body_base{20'000};
    std::uint64_t body_min_rate = 64 * 1024;  // bytes per second
    // What a chunked body reads as: empty (it is read and dropped, so the
    // connection stays in step) or its bytes.
    bool keep_chunked_bodies = false;
};

enum class HeadStatus {
    request,     // the head is complete
    bad_length,  // complete, but Content-Length is not an integer: no body is read, and the connection must close
    closed,      // the peer closed, reset or went quiet before the head was whole (or the connection is
                 // out of step): end without an answer
    malformed,   // not HTTP that can be read: answer 400, then close
    too_large,   // the head passed the size limit: answer 431, then close
    deadline,    // the head did not arrive whole in time: answer 408 or just close
};

enum class BodyStatus {
    complete,
    ended_early,  // the peer closed, reset or went quiet: the body holds what arrived; close after answering
    failed,       // the chunked framing was broken, or the body could not be held: answer 400 or close
    too_large,    // the body is longer than its cap (nothing read when the announced length says so): 413, close
    deadline,     // the body did not arrive whole within its deadline: 408, close
    over_budget,  // the budget has no room for more of the body: 503, close
};

// What one body may take: its bytes and their share of a budget.
struct BodyRules {
    std::uint64_t most = UINT64_MAX;     // bytes of body; past them, too_large
    BodyBudget::Share* share = nullptr;  // grown as the body's memory grows; nullptr: no budget
};

// The time a body of `bytes` may take under `limits`.
std::chrono::milliseconds body_allowance(const ReaderLimits& limits, std::uint64_t bytes);

class RequestReader {
public:
    RequestReader(TimedStream& stream, ReaderLimits limits = {});
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Reads the next request's head into `head` (cleared first) without
    // reading any byte of its body. For malformed, too_large and deadline,
    // `head` holds what could be read of it (at most the request line).
    // Answers `closed` at once once the connection is out of step: after a
    // body that was not read or not read whole, or a bad length.
    HeadStatus read_head(RequestHead& head);

    // Sends "100 Continue" if the client waits for it before sending the body
    // that is still to come; at most once per request. False when the write
    // failed. read_body and discard_body send it themselves when still owed.
    bool send_continue_if_asked();

    // Reads the body of the request whose head was read last into `body`
    // (cleared first): bytes are appended as they arrive and nothing is set
    // aside for an announced length. An empty body is complete at once;
    // `failed` without reading when no head was read whole or this body
    // already ended.
    BodyStatus read_body(std::string& body, const BodyRules& rules = {});
    // The same, dropping the bytes: the connection stays in step.
    BodyStatus discard_body(const BodyRules& rules = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace netio
