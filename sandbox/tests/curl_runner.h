// The curl command-line program as an independent client of the stand-ins:
// each call runs one `curl` process (never through a proxy) and reports its
// exit code, the status, the headers and the body it received. Any thread.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox_test {

struct CurlResult {
    int exit_code = -1;  // curl's own: 0 fine, 52 empty reply, 28 time-out, ...
    int status = 0;      // HTTP status; 0 when no answer came
    double seconds = 0;  // curl's time_total
    std::string body;
    boost::json::value headers;  // curl's header_json: lower-case name -> list of values
    std::string error;           // what curl wrote to stderr

    std::optional<std::string> header(std::string_view name) const;  // first value
    boost::json::value json() const;                                 // the body parsed; throws when it is not JSON
};

// Runs `curl -q --noproxy * -sS --max-time 20 <args...> URL`.
CurlResult curl(const std::string& url, const std::vector<std::string>& args = {});

// GET with an optional bearer token.
CurlResult get(const std::string& url, const std::string& token = {});
// POST of `body` as application/json, with an optional bearer token.
CurlResult post_json(const std::string& url, const std::string& body, const std::string& token = {});

}  // namespace sandbox_test
