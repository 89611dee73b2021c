// libFuzzer target: arbitrary bytes as one connection to the HTTP front.
#include "front_exchange.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view request(reinterpret_cast<const char*>(data), size);
    const std::string answer = front_fuzz::exchange(request);
    if (auto fault = front_fuzz::fault_in(request, answer)) {
        std::fprintf(stderr, "http_front: %s\n", fault->c_str());
        std::abort();
    }
    return 0;
}
