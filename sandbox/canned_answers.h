// What tests steer a stand-in with and read back from it: canned answers
// that take the place of its routes for a path, and the log of every request
// it received. Safe to use from any thread at any time.
#pragma once

#include "sandbox/stub_server.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sandbox {

struct Misbehaviour {  // one canned answer in place of the real one
    int status = 200;
    std::string body = {};  // sent as is
    std::string content_type = "application/json";
    bool drop_connection = false;  // close the socket without any answer
    int delay_ms = 0;              // wait before answering
    bool pass_through = false;     // answer as usual (after delay_ms) instead of with status and body
    std::vector<std::pair<std::string, std::string>> headers = {};  // sent with the canned answer, e.g. Location
    // As in StubReply, also with pass_through (the real answer cut or slowed):
    std::optional<std::size_t> cut_after_body_bytes = {};  // the head and this much body, then the socket closes
    std::size_t filler_bytes = 0;                          // this many bytes of "x" after `body`, streamed
    int trickle_bytes = 0;                                 // > 0: sent this many bytes at a time ...
    int trickle_every_ms = 0;                              // ... with this pause after each piece
};

struct Received {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;  // the target after "?", undecoded

    std::optional<std::string> header(std::string_view name) const;  // first, case-insensitive
};

class CannedAnswers {
public:
    // Answers `path` with `m` for the next `times` requests (-1: until
    // cleared; 0: clears what `path` had). A trailing "*" matches every path
    // that starts with what comes before it; an exact path wins over a
    // pattern. A later call for the same path replaces the earlier one.
    void set(const std::string& path, Misbehaviour m, int times);
    void clear();

    // Records `r` under `path` (the stand-in's own form of its path), then
    // answers it with the canned answer for `path` if there is one, else
    // with `next`.
    StubReply filter(const StubRequest& r, const std::string& path, const StubHandler& next);

    std::vector<Received> received() const;  // every request so far, in order

private:
    struct Canned {
        Misbehaviour answer;
        int remaining = -1;  // requests left to answer with it; -1: until cleared
    };

    mutable std::mutex lock_;
    std::map<std::string, Canned> canned_;
    std::vector<Received> received_;
};

}  // namespace sandbox
