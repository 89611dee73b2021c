// A request as the connection loop read it and an answer as a route made it,
// free of any HTTP library's types. The loop adds `Server` and `Date`. An
// answer's body is held whole, or read piece by piece from a source (a
// stored file) while it is sent.
#pragma once

#include "netio/response_writer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;                     // raw, as received: not percent-decoded
    HeaderList headers;                     // in the order received
    std::string body;                       // the bytes in hand (empty for a body without a length)
    std::uint64_t content_length = 0;       // the announced length; 0 when absent, 0 or less, or chunked
    std::optional<std::string> body_error;  // why the body's length could not be read

    // The first header of that name (case-insensitive), or nothing.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    HeaderList headers;  // sent in this order, after Server and Date
    std::string body;
    // When set, the body instead of `body`: bytes kept for many answers (a
    // page, a fixed JSON answer), sent without a copy.
    std::shared_ptr<const std::string> kept;
    std::shared_ptr<netio::BodySource> streamed;  // when set, the body instead of either

    std::string_view body_bytes() const { return kept ? std::string_view(*kept) : std::string_view(body); }
};

}  // namespace app
