// The SOCKS5 dialogue the relay speaks with a local client, as an explicit
// state machine over the bytes read so far: the greeting, the method list,
// the request head, the destination address and the port. It touches no
// socket: the caller reads exactly `need()` bytes, hands them to `feed`,
// and writes whatever reply the step asks for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace servers {

// Replies, byte for byte.
inline constexpr std::string_view SOCKS_METHOD_OK("\x05\x00", 2);
inline constexpr std::string_view SOCKS_GRANTED("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
inline constexpr std::string_view SOCKS_REFUSED("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
inline constexpr std::string_view SOCKS_BAD_COMMAND("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10);
inline constexpr std::string_view SOCKS_BAD_ADDRESS("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10);

class Socks5Handshake {
public:
    enum class State {
        greeting,       // VER NMETHODS
        methods,        // METHODS
        request_head,   // VER CMD RSV ATYP
        domain_length,  // the length byte of a domain name
        address,        // 4 or 16 bytes, or the domain name
        port,           // 2 bytes, big-endian
        connect,        // done: open a channel to host():port()
        closed,         // done: end the connection (after `reply`, if any)
    };

    struct Step {
        std::string reply;  // bytes to send now (may be empty)
    };

    State state() const { return state_; }
    std::size_t need() const { return need_; }  // bytes to read next
    Step feed(std::string_view bytes);          // exactly need() bytes

    const std::string& host() const { return host_; }  // dotted IPv4, IPv6 text or the decoded name
    int port() const { return port_; }

private:
    Step finish(std::string_view reply);  // ends the dialogue

    State state_ = State::greeting;
    std::size_t need_ = 2;
    unsigned char atyp_ = 0;
    std::string host_;
    int port_ = 0;
};

// A domain name as the client sent it, with labels in ACE form ("xn--")
// turned into Unicode (UTF-8). Nothing when the bytes are not ASCII or an
// ACE label does not decode.
bool decode_idna_name(std::string_view ascii, std::string* out);

}  // namespace servers
