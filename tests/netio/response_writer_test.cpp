// Answers as they go on the wire: the status line, Server and Date first, the
// caller's headers in order, Connection and Content-Length only where the
// caller gave none, the body; and a peer that has gone.
#include "netio/response_writer.h"

#include "loopback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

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

// A kept body in a sealed file goes out from there, byte for byte, however
// much the socket takes at a time; a peer that stops reading or has gone is
// given up on as for any body.
TEST(NetioWriter, ASealedBodyGoesOutWholeFromItsFile) {
    std::string body(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
    const auto sealed = platform::SealedFile::make(body);
#ifndef _WIN32
    ASSERT_TRUE(sealed) << "memfd_create is there on every Linux this runs on";
#endif
    Response r{200, "S/1", {}, body, true, sealed.get()};
    Loopback net;
    std::string got;
    std::thread reader([&] { got = net.read_until_closed(); });
    {
        TimedStream stream(net.server(), 5000);
        EXPECT_TRUE(write_response(stream, r));
        net.server().close();
    }
    reader.join();
    const std::size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_NE(got.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_TRUE(got.substr(head + 4) == body) << "the body differs from its " << body.size() << " bytes";

    Loopback quiet;
    TimedStream slow(quiet.server(), 200);
    const auto big = platform::SealedFile::make(std::string(64 * 1024 * 1024, 'x'));
    const std::string big_text(64 * 1024 * 1024, 'x');
    EXPECT_FALSE(write_response(slow, {200, "S", {}, big_text, true, big.get()})) << "never read by the client";

    Loopback gone;
    TimedStream to_gone(gone.server(), 5000);
    gone.reset();
    EXPECT_FALSE(write_response(to_gone, {200, "S", {}, big_text, true, big.get()}));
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

// A body that reads as `total` bytes of a repeating pattern, `short_by`
// fewer than it announces; counts the bytes asked for at once.
class Pattern final : public BodySource {
public:
    Pattern(std::uint64_t total, std::uint64_t short_by = 0) : total_(total), short_by_(short_by) {}
    std::uint64_t size() const override { return total_; }
    std::size_t read(std::span<char> into) override {
        largest_ask = std::max(largest_ask, into.size());
        std::size_t n = std::min<std::uint64_t>(into.size(), total_ - short_by_ - at_);
        for (std::size_t i = 0; i < n; ++i) into[i] = static_cast<char>('a' + (at_ + i) % 26);
        at_ += n;
        return n;
    }
    std::size_t largest_ask = 0;

private:
    std::uint64_t total_, short_by_, at_ = 0;
};

TEST(NetioWriter, AStreamedBodyGoesOutPieceByPiece) {
    struct Case {
        std::uint64_t size;
        std::uint64_t short_by;
        const char* why;
    } cases[] = {
        {0, 0, "empty"},
        {STREAM_PIECE * 3 + 17, 0, "several pieces and a part of one"},
        {STREAM_PIECE * 2, 100, "a source that ends before its size"},
    };
    for (const auto& c : cases) {
        Loopback net;
        TimedStream stream(net.server(), 5000);
        Pattern body(c.size, c.short_by);
        std::string got;
        std::thread reader([&] { got = net.read_until_closed(); });
        EXPECT_EQ(write_response(stream, {200, "S", {}, "not sent", true}, body), c.short_by == 0) << c.why;
        net.server().close();
        reader.join();
        const std::string head_end = "Content-Length: " + std::to_string(c.size) + "\r\n\r\n";
        auto at = got.find(head_end);
        ASSERT_NE(at, std::string::npos) << c.why;
        std::string sent = got.substr(at + head_end.size());
        EXPECT_EQ(sent.size(), c.size - c.short_by) << c.why;
        for (std::size_t i = 0; i < sent.size(); ++i)
            if (sent[i] != static_cast<char>('a' + i % 26)) {
                ADD_FAILURE() << c.why << ": byte " << i;
                break;
            }
        EXPECT_LE(body.largest_ask, STREAM_PIECE) << c.why;
    }
}

}  // namespace
}  // namespace netio
