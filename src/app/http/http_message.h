// A request as the connection loop read it and an answer as a route made it,
// free of any HTTP library's types. The loop adds `Server` and `Date`. An
// answer's body is held whole, or read piece by piece from a source (a
// stored file) while it is sent.
#pragma once

#include "netio/response_writer.h"
#include "platform/sealed_file.h"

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

// Bytes kept for many answers (a page, a fixed JSON answer) and, when they
// are large enough for it to pay and the system has one, a sealed file
// holding them, from which the kernel sends them without a copy.
struct KeptBody {
    static constexpr std::size_t SEAL_FROM = 16 * 1024;

    explicit KeptBody(std::string b)
        : bytes(std::move(b)), sealed(bytes.size() >= SEAL_FROM ? platform::SealedFile::make(bytes) : nullptr) {}

    const std::string bytes;
    const std::unique_ptr<const platform::SealedFile> sealed;
};

struct HttpResponse {
    int status = 200;
    HeaderList headers;  // sent in this order, after Server and Date
    std::string body;
    // When set, the body instead of `body`: bytes kept for many answers (a
    // page, a fixed JSON answer), sent without a copy.
    std::shared_ptr<const KeptBody> kept;
    std::shared_ptr<netio::BodySource> streamed;  // when set, the body instead of either

    std::string_view body_bytes() const { return kept ? std::string_view(kept->bytes) : std::string_view(body); }
};

}  // namespace app
