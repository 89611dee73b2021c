// A deliberately plain HTTP/1.1 client over a raw socket, so that tests see
// exactly the bytes the service sends and can send bytes no library would.
#pragma once

#include "support/wait.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

struct RawResponse {
    int status = 0;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;

    std::optional<std::string> header(std::string_view name) const;  // first, case-insensitive
    int count(std::string_view name) const;
    std::vector<std::string> header_names() const;
};

class HttpConnection {
public:
    explicit HttpConnection(int port);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    void send(std::string_view bytes);
    void shutdown_write();

    // Reads one answer (framed by Content-Length; to the end of the stream
    // when there is none). Throws on a time-out or a stream that ends early.
    // An interim "100 Continue" is skipped unless `skip_interim` is false.
    // The default time-outs here are scaled for this machine.
    RawResponse read_response(std::chrono::milliseconds timeout = scaled(std::chrono::seconds(10)),
                              bool skip_interim = true);

    // Whether the service closed the connection within `timeout`.
    bool closed_by_peer(std::chrono::milliseconds timeout = scaled(std::chrono::seconds(5)));

private:
    bool fill(std::chrono::milliseconds timeout);  // false at end of stream
    int fd_ = -1;
    std::string buffer_;
};

// The Host header's value for the service on `port`: "127.0.0.1:PORT".
std::string host_for(int port);

// One request on a fresh connection; Host is host_for(port) unless
// `headers` name one.
RawResponse http_request(int port, std::string_view method, std::string_view target,
                         std::vector<std::pair<std::string, std::string>> headers = {}, std::string_view body = {});

}  // namespace testing_support
