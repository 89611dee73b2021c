/*
 * Turns each chunk of a client's SOCKS5 dialogue into the next state, the size of the next chunk
 * and at most one reply. A step that moves on sets state_ and need_ together, so the caller can
 * loop on need() until the state is connect or closed. The destination is then in host_ and port_,
 * and the reply about the channel itself is left to the caller.
 */
#include "servers/socks5.h"

#include "servers/socket_io.h"

#include <idn2.h>

#include <cstdlib>

namespace servers {

using State = Socks5Handshake::State;

Socks5Handshake::Step Socks5Handshake::finish(std::string_view reply) {
    state_ = State::closed;
    need_ = 0;
    return {std::string(reply)};
}

// byte() has no bounds check, so b must hold need_ bytes. The unsigned cast keeps values above 127
// from turning negative in lengths and in the port.
Socks5Handshake::Step Socks5Handshake::feed(std::string_view b) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    switch (state_) {
    case State::greeting:
        if (byte(0) != 5) return finish({});  // not SOCKS5: no reply at all
        // No method bytes follow, so the methods state, which would need 0 bytes, is skipped.
        if (byte(1) == 0) {
            state_ = State::request_head;
            need_ = 4;
            return {std::string(SOCKS_METHOD_OK)};
        }
        state_ = State::methods;
        need_ = byte(1);
        return {};
    case State::methods:
        // Whatever was offered, the answer is "no authentication".
        state_ = State::request_head;
        need_ = 4;
        return {std::string(SOCKS_METHOD_OK)};
    case State::request_head:
        if (byte(1) != 1) return finish(SOCKS_BAD_COMMAND);  // only CONNECT
        // Kept for the address state: need_ cannot tell the kinds apart, since a name may also be
        // 4 or 16 bytes long.
        atyp_ = byte(3);
        switch (atyp_) {
        case 1:
            state_ = State::address;
            need_ = 4;
            return {};
        case 4:
            state_ = State::address;
            need_ = 16;
            return {};
        case 3:
            state_ = State::domain_length;
            need_ = 1;
            return {};
        default: return finish(SOCKS_BAD_ADDRESS);
        }
    case State::domain_length:
        if (byte(0) == 0) {  // an empty name: the channel will say it cannot go there
            host_.clear();
            state_ = State::port;
            need_ = 2;
            return {};
        }
        state_ = State::address;
        need_ = byte(0);
        return {};
    case State::address: {
        if (atyp_ == 1 || atyp_ == 4) {
            host_ = address_text(reinterpret_cast<const unsigned char*>(b.data()), atyp_ == 4);
        } else if (!decode_idna_name(b, &host_)) {
            return finish({});
        }
        state_ = State::port;
        need_ = 2;
        return {};
    }
    case State::port:
        // High byte first: 0x01 0xBB gives 256 + 187 = 443.
        port_ = (byte(0) << 8) | byte(1);
        state_ = State::connect;
        need_ = 0;
        return {};
    case State::connect:
    case State::closed: return {};
    }
    return {};
}

bool decode_idna_name(std::string_view ascii, std::string* out) {
    for (unsigned char c : ascii)
        if (c == 0 || c >= 0x80) return false;
    std::string name(ascii);
    bool ace = false;
    // For "abc" no dot is found, so dot becomes 3 and at 4, past size(), which ends the loop.
    for (std::size_t at = 0; at <= name.size();) {
        std::size_t dot = name.find('.', at);
        if (dot == std::string::npos) dot = name.size();
        std::string_view label(name.data() + at, dot - at);
        if (label.size() >= 4 && (label.substr(0, 4) == "xn--" || label.substr(0, 4) == "XN--")) ace = true;
        at = dot + 1;
    }
    if (!ace) {
        *out = std::move(name);  // plain ASCII names pass unchanged
        return true;
    }
    char* decoded = nullptr;
    // Converts the whole name at once; on failure *out keeps its old value and feed closes without
    // a reply.
    if (idn2_to_unicode_8z8z(name.c_str(), &decoded, 0) != IDN2_OK || !decoded) return false;
    *out = decoded;
    idn2_free(decoded);
    return true;
}

}  // namespace servers
