// The request reader over real sockets, with scripted bytes from the client
// end: heads in pieces, pipelined requests, the Content-Length rule, the size
// limit and the deadline of a head, the deadline, cap and budget of a body,
// 100-continue, chunked bodies, bodies that end early, resets and bytes that
// are not HTTP.
#include "netio/request_reader.h"

#include "loopback.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

namespace netio {

// Names in failure messages rather than bytes.
void PrintTo(HeadStatus s, std::ostream* out) {
    const char* names[] = {"request", "bad_length", "closed", "malformed", "too_large", "deadline"};
    *out << names[static_cast<int>(s)];
}
void PrintTo(BodyStatus s, std::ostream* out) {
    const char* names[] = {"complete", "ended_early", "failed", "too_large", "deadline", "over_budget"};
    *out << names[static_cast<int>(s)];
}

namespace {

using namespace std::chrono_literals;
using netio_test::Loopback;
using testing_support::scaled;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The server end of one connection, read by a reader with the given limits.
struct Served {
    explicit Served(ReaderLimits limits = {}, int quiet_ms = 5000)
        : stream(net.server(), quiet_ms), reader(stream, limits) {}
    Loopback net;
    TimedStream stream;
    RequestReader reader;
    RequestHead head;
};

Fields fields_of(const RequestHead& h) {
    Fields out;
    for (HeaderField f : h) out.emplace_back(f.name, f.value);
    return out;
}

ReaderLimits with_deadline(std::chrono::milliseconds d) {
    ReaderLimits l;
    l.head_deadline = d;
    return l;
}

TEST(NetioReader, HeadInOneBytePieces) {
    Served s;
    const std::string request =
        "POST /a%20b?q=1&r HTTP/1.1\r\nHost: x\r\nx-dup: 1\r\nContent-Length: 5\r\nX-Dup: 2\r\n\r\nhello";
    std::thread client([&] { s.net.send_in_pieces(request, 1ms); });
    ASSERT_EQ(s.reader.read_head(s.head), HeadStatus::request);
    EXPECT_EQ(s.head.method(), "POST");
    EXPECT_EQ(s.head.target(), "/a%20b?q=1&r");  // raw, not decoded
    EXPECT_EQ(s.head.version(), 11);
    // Every field in order, names as sent, duplicates kept.
    EXPECT_EQ(fields_of(s.head), (Fields{{"Host", "x"}, {"x-dup", "1"}, {"Content-Length", "5"}, {"X-Dup", "2"}}));
    EXPECT_EQ(s.head.header("X-DUP"), "1");  // the first of a name, in any case
    EXPECT_EQ(s.head.header("Cookie"), std::nullopt);
    EXPECT_EQ(s.head.content_length(), 5u);
    EXPECT_TRUE(s.head.keep_alive());
    std::string body;
    EXPECT_EQ(s.reader.read_body(body), BodyStatus::complete);
    EXPECT_EQ(body, "hello");
    client.join();
    s.net.shutdown_write();
    EXPECT_EQ(s.reader.read_head(s.head), HeadStatus::closed);  // an end between requests is a normal end
}

TEST(NetioReader, PipelinedRequestsInOneWrite) {
    Served s;
    s.net.send(
        "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
        "GET /three HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /four HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    struct Want {
        const char* target;
        const char* body;
        bool keep_alive;
    } wants[] = {{"/one", "", true}, {"/two", "abc", true}, {"/three", nullptr, true}, {"/four", "", false}};
    for (const auto& w : wants) {
        ASSERT_EQ(s.reader.read_head(s.head), HeadStatus::request) << w.target;
        EXPECT_EQ(s.head.target(), w.target);
        EXPECT_EQ(s.head.keep_alive(), w.keep_alive) << w.target;
        if (!w.body) continue;  // a request without a body needs no read_body
        std::string body = "stale";
        EXPECT_EQ(s.reader.read_body(body), BodyStatus::complete) << w.target;
        EXPECT_EQ(body, w.body) << w.target;
    }
}

TEST(NetioReader, KeepAliveFollowsTheVersionAndConnection) {
    struct Case {
        const char* head;
        int version;
        bool keep_alive;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", 11, true},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 11, false},
        {"GET / HTTP/1.0\r\n\r\n", 10, false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 10, true},
    };
    for (const auto& c : cases) {
        Served s;
        s.net.send(c.head);
        ASSERT_EQ(s.reader.read_head(s.head), HeadStatus::request) << c.head;
        EXPECT_EQ(s.head.version(), c.version) << c.head;
        EXPECT_EQ(s.head.keep_alive(), c.keep_alive) << c.head;
    }
}

// A head that announces 30 GB and sends one byte: the reader holds one byte,
// and returns once the peer closes or goes quiet.
TEST(NetioReader, AnAnnouncedLengthTakesNoMemoryBeforeTheBytesArrive) {
    struct Case {
        const char* method;
        bool peer_closes;  // else it just stops sending
        bool discard;
    } cases[] = {
        {"POST", true, false},
        {"POST", false, false},
        {"GET", true, false},
        {"GET", false, true},
    };
    for (const auto& c : cases) {
        Served s({}, /*quiet_ms=*/300);
        s.net.send(std::string(c.method) +
                   " /api/tvl/login HTTP/1.1\r\nHost: x\r\nContent-Length: 30000000000\r\n\r\nx");
        if (c.peer_closes) s.net.shutdown_write();
        ASSERT_EQ(s.reader.read_head(s.head), HeadStatus::request) << c.method;
        EXPECT_EQ(s.head.content_length(), 30'000'000'000u);
        std::string body;
        BodyStatus got = c.discard ? s.reader.discard_body() : s.reader.read_body(body);
        EXPECT_EQ(got, BodyStatus::ended_early) << c.method;
        EXPECT_EQ(body, c.discard ? "" : "x") << c.method;
        EXPECT_LT(body.capacity(), 4096u) << c.method;
        EXPECT_EQ(s.reader.read_head(s.head), HeadStatus::closed);  // the rest never came: nothing follows
    }
}

TEST(NetioReader, ContentLengthIsReadAsTheFrontsRuleSays) {
    struct Case {
        std::string fields;  // the length's field lines, each ending in CRLF
        std::string body;    // the body the client sends (then one more request)
        HeadStatus status;
        std::uint64_t length;  // what the reader reads
        const char* shown;     // the first Content-Length value in the head, as received
        const char* why;
    } cases[] = {
        {"Content-Length: 5\r\n", "hello", HeadStatus::request, 5, "5", "plain"},
        {"Content-Length:  +5 \r\n", "hello", HeadStatus::request, 5, "+5", "a sign and blanks"},
        {"Content-Length: 0_5\r\n", "hello", HeadStatus::request, 5, "0_5", "an underscore and a leading zero"},
        {"Content-Length: -5\r\n", "", HeadStatus::request, 0, "-5", "negative: no body at all"},
        {"Content-Length: 0\r\n", "", HeadStatus::request, 0, "0", "zero"},
        {"", "", HeadStatus::request, 0, nullptr, "absent"},
        {"Content-Length: 5\r\nContent-Length: 5\r\n", "hello", HeadStatus::request, 5, "5", "the same twice"},
        {"Content-Length: 5\r\ncontent-length: +5\r\n", "hello", HeadStatus::request, 5, "5",
         "the same length written twice in two ways"},
        {"Content-Length: 5\r\nContent-Length: 6\r\n", "hello", HeadStatus::malformed, 0, nullptr,
         "two lengths that differ: nobody knows which the client meant"},
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "", HeadStatus::malformed, 0, nullptr,
         "a length beside chunked"},
        {"Content-Length: abc\r\n", "", HeadStatus::bad_length, 0, "abc", "not an integer"},
        {"Content-Length:\r\n", "", HeadStatus::bad_length, 0, "", "empty"},
        {"Content-Length: 5, 5\r\n", "", HeadStatus::bad_length, 0, "5, 5", "a list is no integer"},
        {"Content-Length: 5\r\nContent-Length: x\r\n", "", HeadStatus::bad_length, 0, "5",
         "one of two is not an integer"},
        {"Content-Length: 5\nX: y\r\n", "", HeadStatus::malformed, 0, nullptr, "a lone line feed"},
    };
    for (const auto& c : cases) {
        Served s;
        s.net.send("POST /x HTTP/1.1\r\nHost: x\r\n" + c.fields + "X-After: 1\r\n\r\n" + c.body +
                   "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_EQ(s.reader.read_head(s.head), c.status) << c.why;
        if (c.status == HeadStatus::malformed) continue;
        EXPECT_EQ(s.head.content_length(), c.length) << c.why;
        EXPECT_EQ(s.head.header("Content-Length"), c.shown ? std::optional<std::string_view>(c.shown) : std::nullopt)
            << c.why;
        EXPECT_EQ(s.head.header("X-After"), "1") << c.why << ": the fields after it are kept";
        std::string body;
        EXPECT_EQ(s.reader.read_body(body), BodyStatus::complete) << c.why;
        EXPECT_EQ(body, c.body) << c.why;
        if (c.status == HeadStatus::bad_length) {
            // The stream after it cannot be trusted: it is not read on.
            EXPECT_FALSE(s.head.keep_alive()) << c.why;
            EXPECT_EQ(s.reader.read_head(s.head), HeadStatus::closed) << c.why;
        } else {
            EXPECT_TRUE(s.head.keep_alive()) << c.why;
            ASSERT_EQ(s.reader.read_head(s.head), HeadStatus::request) << c.why;
            EXPECT_EQ(s.head.target(), "/next") << c.why << ": the next request starts where the body ends";
        }
    }
}

TEST(NetioReader, HeadSizeLimit) {
    ReaderLimits small;
    small.head_limit = 256;
    auto head_of = [](std::size_t size) {  // a whole head of exactly `size` bytes
        std::string start = "GET / HTTP/1.1\r\nX: ";
        return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
    };
    struct Case {
        std::string bytes;
        ReaderLimits limits;
        HeadStatus status;
        const char* why;
    } cases[] = {
        {head_of(256), small, HeadStatus::request, "exactly at the limit"},
        {head_of(257), small, HeadStatus::too_large, "one byte past it"},
        {"GET /" + std::string(300, 'a'), small, HeadStatus::too_large, "a request line that never ends"},
        {"GET / HTTP/1.1\r\nX: " + std::string(300, 'a'), small, HeadStatus::too_large, "a field that never ends"},
        {"GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
         {},
         HeadStatus::too_large,
         "70 KiB against the usual 64"},
    };
    for (const auto& c : cases) {
        Served s(c.limits);
        s.net.send(c.bytes);  // and the connection stays open: the verdict comes without waiting
        EXPECT_EQ(s.reader.read_head(s.head), c.status) << c.why;
    }
}

TEST(NetioReader, ALongRequestLineMayArriveInPieces) {
    Served s;
    // A body, then the start of a request line longer than the parser's own
    // default limit, all in hand at once before its line end comes.
    const std::string target = "/" + std::string(10'000, 'a');
    s.net.send("POST /a HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + std::string(20'000, 'b') + "GET " + target);
    ASSERT_EQ(s.reader.read_head(s.head), HeadStatus::request);
    std::string body;
    ASSERT_EQ(s.reader.read_body(body), BodyStatus::complete);
    std::thread client([&] {
        std::this_thread::sleep_for(100ms);
        s.net.send(" HTTP/1.1\r\n\r\n");
    });
    ASSERT_EQ(s.reader.read_head(s.head), HeadStatus::request);
    EXPECT_EQ(s.head.target(), target);
    client.join();
}

TEST(NetioReader, AHeadMustArriveWithinItsDeadline) {
    Served s(with_deadline(400ms), /*quiet_ms=*/3000);
    // Each byte comes well within the quiet spell; the head as a whole does not.
    std::thread client(
        [&] { s.net.send_in_pieces("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a'), 50ms); });
    EXPECT_EQ(s.reader.read_head(s.head), HeadStatus::deadline);
    ::shutdown(s.net.server().native_handle(), SHUT_RDWR);  // ends the client's trickle
    client.join();
}

TEST(NetioReader, TheDeadlineStartsWithTheFirstByte) {
    Served s(with_deadline(300ms), /*quiet_ms=*/3000);
    std::thread client([&] {
        s.net.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
        std::this_thread::sleep_for(800ms);  // an idle keep-alive connection, past the deadline
        s.net.send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n");
    });
    ASSERT_EQ(s.reader.read_head(s.head), HeadStatus::request);
    ASSERT_EQ(s.reader.read_head(s.head), HeadStatus::request);
    EXPECT_EQ(s.head.target(), "/second");
    client.join();
}

TEST(NetioReader, AQuietConnectionEndsAfterTheQuietSpell) {
    Served s({}, /*quiet_ms=*/200);
    EXPECT_EQ(s.reader.read_head(s.head), HeadStatus::closed);
    Served half({}, /*quiet_ms=*/200);
    half.net.send("GET / HTTP/1.1\r\nHo");
    EXPECT_EQ(half.reader.read_head(half.head), HeadStatus::closed);
}

TEST(NetioReader, AShutdownFromAnotherThreadWakesTheReader) {
    Served s({}, /*quiet_ms=*/-1);  // it would wait for ever
    s.net.send("GET / HTTP/1.1\r\nHo");
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        ::shutdown(s.net.server().native_handle(), SHUT_RDWR);
    });
    EXPECT_EQ(s.reader.read_head(s.head), HeadStatus::closed);
    stopper.join();
}

constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

TEST(NetioReader, ContinueIsSentOnlyWhenTheCallerSaysSo) {
    Served s;
    s.net.send("POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    ASSERT_EQ(s.reader.read_head(s.head), HeadStatus::request);
    EXPECT_TRUE(s.head.expects_continue());
    EXPECT_EQ(s.net.read_exactly(1, 100ms), "");  // the head is in hand and nothing was answered yet
    EXPECT_TRUE(s.reader.send_continue_if_asked());
    EXPECT_TRUE(s.reader.send_continue_if_asked());  // once per request
    EXPECT_EQ(s.net.read_exactly(CONTINUE.size() + 1, scaled(200ms)), CONTINUE);
    s.net.send("hello");
    std::string body;
    EXPECT_EQ(s.reader.read_body(body), BodyStatus::complete);
    EXPECT_EQ(body, "hello");
}

TEST(NetioReader, ReadingTheBodySendsAContinueStillOwed) {
    Served s;
    s.net.send("POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n");
    std::thread client([&] {
        if (s.net.read_exactly(CONTINUE.size()) == CONTINUE) s.net.send("hello");  // a client that waits for it
    });
    ASSERT_EQ(s.reader.read_head(s.head), HeadStatus::request);
    std::string body;
    EXPECT_EQ(s.reader.read_body(body), BodyStatus::complete);
    EXPECT_EQ(body, "hello");
    client.join();
}

TEST(NetioReader, NoContinueWhereNoneIsOwed) {
    const char* heads[] = {
        "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx",  // an HTTP/1.0 client never waits
        "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n",   // no body to invite
        "POST / HTTP/1.1\r\nExpect: something-else\r\nContent-Length: 1\r\n\r\nx",
    };
    for (const char* h : heads) {
        Served s;
        s.net.send(h);
        ASSERT_EQ(s.reader.read_head(s.head), HeadStatus::request) << h;
        EXPECT_TRUE(s.reader.send_continue_if_asked());
        std::string body;
        EXPECT_EQ(s.reader.read_body(body), BodyStatus::complete) << h;
        EXPECT_EQ(s.net.read_exactly(1, 100ms), "") << h;
    }
}

TEST(NetioReader, ChunkedBodiesAreConsumedAndReadAsEmpty) {
    const std::string chunked =
        "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\nX-Trailer: t\r\n\r\n"
        "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
    for (bool keep : {false, true}) {
        for (bool pieces : {false, true}) {
            ReaderLimits limits;
            limits.keep_chunked_bodies = keep;
            Served s(limits);
            std::thread client([&] { pieces ? s.net.send_in_pieces(chunked, 0ms) : s.net.send(chunked); });
            ASSERT_EQ(s.reader.read_head(s.head), HeadStatus::request);
            EXPECT_TRUE(s.head.chunked());
            EXPECT_EQ(s.head.content_length(), 0u);
            std::string body;
            EXPECT_EQ(s.reader.read_body(body), BodyStatus::complete);
            EXPECT_EQ(body, keep ? "Wikipedia" : "");
            EXPECT_EQ(s.head.header("X-Trailer"), std::nullopt);  // trailers are not fields of the head
            ASSERT_EQ(s.reader.read_head(s.head), HeadStatus::request);
            EXPECT_EQ(s.head.target(), "/next");  // still in step
            client.join();
        }
    }
}

TEST(NetioReader, BrokenChunkedBodiesFail) {
    const std::string start = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string body;
        const char* why;
    } cases[] = {
        {"zz\r\nab\r\n0\r\n\r\n", "a size that is not hex"},
        {"2\r\nabc\r\n0\r\n\r\n", "a chunk longer than its size"},
        {"1;" + std::string(70 * 1024, 'e'), "a size line that never ends: it gets no more room than a head"},
        {"0\r\nX: " + std::string(70 * 1024, 't'), "trailers that never end"},
    };
    for (const auto& c : cases) {
        Served s;
        s.net.send(start + c.body);  // the connection stays open: the verdict comes without waiting
        ASSERT_EQ(s.reader.read_head(s.head), HeadStatus::request) << c.why;
        std::string body;
        EXPECT_EQ(s.reader.read_body(body), BodyStatus::failed) << c.why;
        EXPECT_EQ(s.reader.read_head(s.head), HeadStatus::closed) << c.why;
    }
}

TEST(NetioReader, ABodyThatEndsEarlyIsReportedWithWhatArrived) {
    enum class End { close, reset, quiet };
    for (End end : {End::close, End::reset, End::quiet}) {
        Served s({}, /*quiet_ms=*/300);
        s.net.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"a\":");
        ASSERT_EQ(s.reader.read_head(s.head), HeadStatus::request);
        // Read the bytes in hand first, so that a reset cannot drop them.
        std::thread ender([&] {
            std::this_thread::sleep_for(100ms);
            if (end == End::close) s.net.shutdown_write();
            if (end == End::reset) s.net.reset();
        });
        std::string body;
        EXPECT_EQ(s.reader.read_body(body), BodyStatus::ended_early) << static_cast<int>(end);
        EXPECT_EQ(body, "{\"a\":") << static_cast<int>(end);
        EXPECT_EQ(s.reader.read_body(body), BodyStatus::failed);  // there is no more of it to wait for
        ender.join();
        EXPECT_EQ(s.reader.read_head(s.head), HeadStatus::closed);
    }
}

TEST(NetioReader, APeerThatResetsIsGone) {
    for (const char* sent : {"", "GET / HTTP/1.1\r\nHo"}) {
        Served s;
        if (*sent) s.net.send(sent);
        s.net.reset();
        EXPECT_EQ(s.reader.read_head(s.head), HeadStatus::closed) << sent;
    }
}

TEST(NetioReader, BytesThatAreNotHttpAreMalformed) {
    struct Case {
        std::string bytes;
        const char* method;  // what the head holds of it
        const char* why;
    } cases[] = {
        {"GARBAGE\r\n\r\n", "", "no request line"},
        {"GET\r\n\r\n", "", "a method alone"},
        {"\r\nGET / HTTP/1.1\r\n\r\n", "", "an empty line first"},
        {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "GET", "a field without a colon"},
        {"GET / HTTP/1.1\r\n Folded: first\r\n\r\n", "GET", "a continuation with nothing to continue"},
        {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "GET", "a blank in a field's name"},
        {std::string("GET /\0 HTTP/1.1\r\n\r\n", 20), "", "NUL in the target"},
        // Whole lines the parser still wants more of: refused, not read again and again.
        {"GET / HTTP/1\r\n\r\n", "", "a version cut short"},
        {"POST /a 133\r\nContent-Length: 1\r\n\r\nx", "", "digits for a version"},
        {"GET / \r\n\r\n", "", "no version at all"},
        // Refused as they stand, without waiting for a line end that never comes.
        {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", "", "a TLS hello on the plain port"},
        {"GET / HTTP/1.1\n\n", "", "bare line feeds"},
        {"GET / HTTP/1.1\r\nX: a\nContent-Length: 5, 5\r\n\r\n", "GET", "a bare line feed before a length"},
    };
    for (const auto& c : cases) {
        Served s({}, /*quiet_ms=*/5000);
        s.net.send(c.bytes);
        EXPECT_EQ(s.reader.read_head(s.head), HeadStatus::malformed) << c.why;
        EXPECT_EQ(s.head.method(), c.method) << c.why;
        std::string body;
        EXPECT_EQ(s.reader.read_body(body), BodyStatus::failed) << c.why;
    }
    // Cut short by the peer: refused if what came was already no HTTP.
    Served cut;
    cut.net.send("\x16\x03\x01");
    cut.net.shutdown_write();
    EXPECT_EQ(cut.reader.read_head(cut.head), HeadStatus::malformed);
}

TEST(NetioReader, ABodyLeftUnreadEndsTheConnectionUnlessDiscarded) {
    const std::string two = "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /b HTTP/1.1\r\n\r\n";
    Served unread;
    unread.net.send(two);
    ASSERT_EQ(unread.reader.read_head(unread.head), HeadStatus::request);
    // A caller that answers without reading the body: "hello" must never be
    // taken for the start of a request.
    EXPECT_EQ(unread.reader.read_head(unread.head), HeadStatus::closed);

    Served discarded;
    discarded.net.send(two);
    ASSERT_EQ(discarded.reader.read_head(discarded.head), HeadStatus::request);
    EXPECT_EQ(discarded.reader.discard_body(), BodyStatus::complete);
    ASSERT_EQ(discarded.reader.read_head(discarded.head), HeadStatus::request);
    EXPECT_EQ(discarded.head.target(), "/b");
}

// A body's deadline: its base plus its length at the least rate.
ReaderLimits body_in(std::chrono::milliseconds base, std::uint64_t min_rate) {
    ReaderLimits l;
    l.body_base = base;
    l.body_min_rate = min_rate;
    return l;
}

TEST(NetioReader, ABodyMustArriveWithinItsDeadline) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        std::string body;
        std::size_t piece;              // bytes per send
        std::chrono::milliseconds gap;  // between sends
        BodyStatus status;
        const char* why;
    } cases[] = {
        // 400 ms + 100 B at 1000 B/s = 500 ms; a byte every 50 ms takes 5 s.
        {std::string(100, 'a'), 1, 50ms, BodyStatus::deadline, "a trickle within every quiet spell"},
        // 400 ms + 4000 B at 1000 B/s = 4.4 s; 200 B every 50 ms takes 1 s.
        {std::string(4000, 'b'), 200, 50ms, BodyStatus::complete, "a long body that keeps up the rate"},
    };
    for (const auto& c : cases) {
        Served s(body_in(400ms, 1000), /*quiet_ms=*/3000);
        s.net.send("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n");
        ASSERT_EQ(s.reader.read_head(s.head), HeadStatus::request) << c.why;
        std::thread client([&] {
            for (std::size_t at = 0; at < c.body.size(); at += c.piece) {
                if (!s.net.send(c.body.substr(at, c.piece))) return;
                std::this_thread::sleep_for(c.gap);
            }
        });
        const auto started = Clock::now();
        std::string body;
        EXPECT_EQ(s.reader.read_body(body), c.status) << c.why;
        const auto took = Clock::now() - started;
        if (c.status == BodyStatus::deadline) {
            EXPECT_GE(took, 450ms) << c.why;
            EXPECT_LT(took, 500ms + scaled(2000ms)) << c.why;  // the deadline, and slack
            EXPECT_EQ(s.reader.read_head(s.head), HeadStatus::closed) << c.why;
        } else {
            EXPECT_EQ(body, c.body) << c.why;
        }
        ::shutdown(s.net.server().native_handle(), SHUT_RDWR);  // ends the client's trickle
        client.join();
    }
    // What the allowance gives: the base alone without a rate, a day at most.
    EXPECT_EQ(body_allowance(body_in(400ms, 1000), 1500), 1900ms);
    EXPECT_EQ(body_allowance(body_in(400ms, 0), 1u << 30), 400ms);
    EXPECT_EQ(body_allowance(body_in(0ms, 1), UINT64_MAX), std::chrono::hours(24));
}

TEST(NetioReader, ABodyPastItsCapIsRefusedBeforeTheRestIsRead) {
    struct Case {
        std::string head_and_start;  // the client sends this and then waits
        BodyStatus status;
        const char* why;
    } cases[] = {
        {"POST / HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", BodyStatus::too_large,
         "an announced length past the cap: nothing is waited for"},
        {"POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'), BodyStatus::complete,
         "exactly the cap"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(0x800, 'c') + "\r\n",
         BodyStatus::too_large, "a chunked body counts as it comes, though it is dropped"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n", BodyStatus::deadline,
         "no cap is passed by a body that has not come (nor is 100 Continue held back)"},
    };
    for (const auto& c : cases) {
        ReaderLimits l = body_in(300ms, 0);
        Served s(l, /*quiet_ms=*/3000);
        s.net.send(c.head_and_start);
        ASSERT_EQ(s.reader.read_head(s.head), HeadStatus::request) << c.why;
        std::string body;
        EXPECT_EQ(s.reader.read_body(body, {.most = 1000}), c.status) << c.why;
        if (c.status == BodyStatus::too_large) EXPECT_LE(body.size(), 1000u) << c.why;
    }
    // A client that waits for 100 Continue is never told to send a body past the cap.
    Served asks(body_in(300ms, 0), 3000);
    asks.net.send("POST / HTTP/1.1\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_EQ(asks.reader.read_head(asks.head), HeadStatus::request);
    std::string body;
    EXPECT_EQ(asks.reader.read_body(body, {.most = 1000}), BodyStatus::too_large);
    asks.net.server().close();
    EXPECT_EQ(asks.net.read_until_closed(), "");
}

TEST(NetioReader, BodiesTakeTheirMemoryFromABudgetAsTheyArrive) {
    BodyBudget budget(1 << 20);
    {
        // A body of 300 KiB: its memory follows it up to its length and no further.
        Served s;
        const std::string sent(300 * 1024, 'a');
        s.net.send("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(sent.size()) + "\r\n\r\n" + sent);
        ASSERT_EQ(s.reader.read_head(s.head), HeadStatus::request);
        BodyBudget::Share share(budget);
        std::string body;
        ASSERT_EQ(s.reader.read_body(body, {.share = &share}), BodyStatus::complete);
        EXPECT_EQ(body, sent);
        EXPECT_EQ(body.capacity(), sent.size());
        EXPECT_LE(share.held(), sent.size());
        EXPECT_GE(share.held() + 64, sent.size());  // all but the string's own small buffer
        EXPECT_EQ(budget.available(), budget.total() - share.held());
    }
    EXPECT_EQ(budget.available(), budget.total()) << "a share is given back when it ends";

    // Two bodies at once that the budget cannot hold together: the second
    // is refused once it reaches what is left, and holds nothing then.
    BodyBudget small(512 * 1024);
    BodyBudget::Share first(small);
    ASSERT_TRUE(first.grow(400 * 1024));
    Served s;
    const std::string sent(300 * 1024, 'b');
    s.net.send("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(sent.size()) + "\r\n\r\n" + sent);
    ASSERT_EQ(s.reader.read_head(s.head), HeadStatus::request);
    BodyBudget::Share second(small);
    std::string body;
    EXPECT_EQ(s.reader.read_body(body, {.share = &second}), BodyStatus::over_budget);
    EXPECT_LE(second.held(), 112u * 1024);
    EXPECT_EQ(s.reader.read_head(s.head), HeadStatus::closed);
}

}  // namespace
}  // namespace netio
