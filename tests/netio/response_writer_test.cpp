// Answers as they go on the wire: the status line, Server and Date first, the
// caller's headers in order, Connection and Content-Length only where the
// caller gave none, the body; and a peer that has gone.
#include "netio/response_writer.h"

#include "loopback.h"

#include <gtest/gtest.h>

#include <regex>

namespace netio {
namespace {

using netio_test::Loopback;

// The answer with its Date value replaced by "DATE", once checked.
std::string written(const Response& r) {
    Loopback net;
    TimedStream stream(net.server(), 5000);
    EXPECT_TRUE(write_response(stream, r));
    net.server().close();
    std::string got = net.read_until_closed();
    static const std::regex date(
        "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "\\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
    EXPECT_TRUE(std::regex_search(got, date)) << got;
    return std::regex_replace(got, date, "\r\nDate: DATE\r\n");
}

TEST(NetioWriter, AnswersAsTheyGoOnTheWire) {
    const std::vector<Header> redirect{{"Location", "/login"}, {"Content-Length", "0"}};
    const std::vector<Header> json{{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
    const std::vector<Header> own_close{{"Connection", "close"}};
    struct Case {
        Response response;
        std::string wire;
        const char* why;
    } cases[] = {
        {{302, "S/1", redirect, "", true},
         "HTTP/1.1 302 Found\r\nServer: S/1\r\nDate: DATE\r\nLocation: /login\r\nContent-Length: 0\r\n\r\n",
         "the caller's own Content-Length is kept where it stands"},
        {{200, "S/1", json, "{\"a\":\"中\"}", true},
         "HTTP/1.1 200 OK\r\nServer: S/1\r\nDate: DATE\r\nContent-Type: application/json; charset=utf-8\r\n"
         "Cache-Control: no-store\r\nContent-Length: 11\r\n\r\n{\"a\":\"中\"}",
         "a length added where none was given, counting bytes"},
        {{404, "S/1", {}, "no", false},
         "HTTP/1.1 404 Not Found\r\nServer: S/1\r\nDate: DATE\r\nConnection: close\r\nContent-Length: 2\r\n\r\nno",
         "a connection that ends says so"},
        {{200, "S/1", own_close, "", false},
         "HTTP/1.1 200 OK\r\nServer: S/1\r\nDate: DATE\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
         "the caller's own Connection header is not doubled"},
        {{299, "S/1", {}, "", true},
         "HTTP/1.1 299 <unknown-status>\r\nServer: S/1\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n",
         "a status without a standard reason"},
    };
    for (const auto& c : cases) EXPECT_EQ(written(c.response), c.wire) << c.why;
}

TEST(NetioWriter, APeerThatHasGoneIsReported) {
    Loopback net;
    TimedStream stream(net.server(), 5000);
    net.reset();
    std::string big(8 * 1024 * 1024, 'x');  // more than the socket buffers can take in
    EXPECT_FALSE(write_response(stream, {200, "S", {}, big, true}));
}

TEST(NetioWriter, APeerThatStopsReadingIsGivenUpOnAfterTheQuietSpell) {
    Loopback net;
    TimedStream stream(net.server(), 200);
    std::string big(64 * 1024 * 1024, 'x');  // never read by the client
    EXPECT_FALSE(write_response(stream, {200, "S", {}, big, true}));
}

}  // namespace
}  // namespace netio
