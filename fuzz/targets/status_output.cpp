// The status script's output as a server sends it back: standard output and
// error output, split at the first NUL byte.
#include "fuzz/fuzz_input.h"
#include "fuzz/targets.h"
#include "servers/server_inspection.h"

namespace fuzz {

int fuzz_status_output(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    std::string_view out = in.until('\0');
    std::string_view err = in.rest();
    servers::StatusOutput s = servers::parse_status_output(out, err);  // never throws
    if (s.ok == s.error.has_value()) broken("parse_status_output: ok and an error together, or neither");
    return 0;
}

}  // namespace fuzz
