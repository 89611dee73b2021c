// The SOCKS5 dialogue byte for byte, with scripted client bytes.
#include "servers/socks5.h"

#include <gtest/gtest.h>

namespace {

using servers::Socks5Handshake;
using State = Socks5Handshake::State;

// What one scripted dialogue leaves behind. The host and port carry meaning once the state is
// connect; the table below compares them in that case alone.
struct Outcome {
    State state;
    std::string replies;  // everything the relay would have sent
    std::string host;
    int port;
};

// Feeds `client` in the pieces the machine asks for, as a socket reader would.
Outcome run(const std::string& client) {
    Socks5Handshake m;
    std::string sent;
    std::size_t at = 0;
    // Both end states stop the loop, so client bytes after them are never fed.
    while (m.state() != State::connect && m.state() != State::closed) {
        std::size_t n = m.need();
        // A piece that is not fully there is not fed at all, and the machine keeps its state. In
        // the last case three bytes remain after the greeting, fewer than the request head needs,
        // so the run ends in request_head.
        if (at + n > client.size()) break;
        auto step = m.feed(std::string_view(client).substr(at, n));
        at += n;
        // Replies are joined across steps: their bytes and order are checked, not which step sent
        // them.
        sent += step.reply;
    }
    return {m.state(), sent, m.host(), m.port()};
}

// Taking int lets values above 127, such as 0xBB, be listed without a narrowing error; the cast
// keeps their low eight bits. Appending char by char also keeps zero bytes, where a plain C string
// would end.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s += static_cast<char>(x);
    return s;
}

const std::string METHOD_OK = bytes({0x05, 0x00});

TEST(Socks5, Dialogues) {
    struct Case {
        std::string client;
        State state;
        std::string replies;
        std::string host;
        int port;
        const char* why;
    };
    // Ports are two bytes, high byte first: 0x1F 0x90 is 31 * 256 + 144 = 8080. A domain name
    // follows its length byte, which must match the text (11 for example.com), or the port would
    // be read from the wrong place. In the rows that do not end in connect, the empty host and
    // port 0 are mere fillers.
    const Case cases[] = {
        {bytes({0x05, 0x01, 0x00,            // greeting: one method, "no auth"
                0x05, 0x01, 0x00, 0x01,      // CONNECT, IPv4
                127, 0, 0, 1, 0x1F, 0x90}),  // 127.0.0.1:8080
         State::connect, METHOD_OK, "127.0.0.1", 8080, "CONNECT to an IPv4 address"},
        {bytes({0x05, 0x01, 0x02,  // only user/password offered
                0x05, 0x01, 0x00, 0x01, 10, 1, 2, 3, 0x00, 0x50}),
         State::connect, METHOD_OK, "10.1.2.3", 80, "method 02 alone is still answered 05 00"},
        {bytes({0x05, 0x00,  // no methods at all
                0x05, 0x01, 0x00, 0x01, 1, 1, 1, 1, 0x01, 0xBB}),
         State::connect, METHOD_OK, "1.1.1.1", 443, "an empty method list"},
        {bytes({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 11}) + "example.com" + bytes({0x01, 0xBB}), State::connect,
         METHOD_OK, "example.com", 443, "a domain name, left for the far side to resolve"},
        {bytes({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 18}) + "xn--bcher-kva.test" + bytes({0x00, 0x50}),
         State::connect, METHOD_OK, "bücher.test", 80, "an ACE label becomes Unicode"},
        {bytes({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0,
                0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x01,  // 2001:db8::1
                0x00, 0x16}),
         State::connect, METHOD_OK, "2001:db8::1", 22, "an IPv6 address in its text form"},
        {bytes({0x04, 0x01, 0x00, 0x50, 127, 0, 0, 1, 0x00}), State::closed, "", "", 0,
         "SOCKS4: no reply, the connection ends"},
        {bytes({0x05, 0x01, 0x00, 0x05, 0x02, 0x00, 0x01, 127, 0, 0, 1, 0, 80}), State::closed,
         METHOD_OK + bytes({0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0}), "", 0, "BIND is not supported"},
        {bytes({0x05, 0x01, 0x00, 0x05, 0x03, 0x00, 0x01, 127, 0, 0, 1, 0, 80}), State::closed,
         METHOD_OK + bytes({0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0}), "", 0, "UDP ASSOCIATE is not supported"},
        {bytes({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x05, 1, 2, 3, 4}), State::closed,
         METHOD_OK + bytes({0x05, 0x08, 0x00, 0x01, 0, 0, 0, 0, 0, 0}), "", 0, "address type 5"},
        {bytes({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 3}) + "\xe4\xb8\xad" + bytes({0, 80}), State::closed,
         METHOD_OK, "", 0, "a name with bytes outside ASCII ends without a reply"},
        {bytes({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 8}) + "xn--zz.a" + bytes({0, 80}), State::closed, METHOD_OK,
         "", 0, "an ACE label that does not decode"},
        {bytes({0x05, 0x01, 0x00, 0x09, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0, 80}), State::connect, METHOD_OK, "127.0.0.1",
         80, "the request's version byte is not checked"},
        {bytes({0x05, 0x01, 0x00, 0x05, 0x01, 0x00}), State::request_head, METHOD_OK, "", 0,
         "a client that stops inside the request waits for more"},
    };
    for (const auto& c : cases) {
        auto out = run(c.client);
        EXPECT_EQ(out.state, c.state) << c.why;
        EXPECT_EQ(out.replies, c.replies) << c.why;
        // Other end states promise nothing about host and port, so a change there does not fail
        // this test.
        if (c.state == State::connect) {
            EXPECT_EQ(out.host, c.host) << c.why;
            EXPECT_EQ(out.port, c.port) << c.why;
        }
    }
}

TEST(Socks5, ReplyBytes) {
    // Ten bytes: version, reply code, reserved byte, address type 1 (IPv4), then four address and
    // two port bytes, all zero. The two replies differ only in the code.
    EXPECT_EQ(servers::SOCKS_GRANTED, bytes({0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(servers::SOCKS_REFUSED, bytes({0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
