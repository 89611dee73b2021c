// The SOCKS5 dialogue fed as a client would send it: the state machine is
// handed exactly need() bytes at a time until it connects, closes or the
// client stops sending.
#include "servers/socks5.h"
#include "fuzz/targets.h"

#include <string>

namespace fuzz {

int fuzz_socks5(const std::uint8_t* data, std::size_t size) {
    using State = servers::Socks5Handshake::State;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    servers::Socks5Handshake h;
    int steps = 0;
    while (h.state() != State::connect && h.state() != State::closed) {
        const std::size_t need = h.need();
        if (need == 0) broken("socks5: an open dialogue asks for no bytes");
        if (rest.size() < need) break;  // the client went away mid-step
        // A copy of exactly the bytes of this step, so that a read past them is seen.
        const std::string bytes(rest.substr(0, need));
        rest.remove_prefix(need);
        servers::Socks5Handshake::Step step = h.feed(bytes);
        if (step.reply.size() != 0 && step.reply.size() != 2 && step.reply.size() != 10)
            broken("socks5: a reply of an unexpected length");
        if (++steps > 6) broken("socks5: the dialogue does not end");
    }
    if (h.state() == State::connect && (h.port() < 0 || h.port() > 65535)) broken("socks5: port out of range");

    // The name decoder on its own, on the whole input.
    std::string name;
    servers::decode_idna_name(std::string_view(reinterpret_cast<const char*>(data), size), &name);
    return 0;
}

}  // namespace fuzz
