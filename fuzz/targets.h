// The fuzz targets, one per parser that takes bytes from outside. Each body is
// a plain function so that the libFuzzer executables and the corpus replay
// test run the very same code. A target returns 0; it ends the process only
// when the code under it breaks a promise of its header (an exception it says
// it never throws, or a result it says it never gives), which is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzz {

int fuzz_socks5(const std::uint8_t* data, std::size_t size);
int fuzz_data_uri(const std::uint8_t* data, std::size_t size);
int fuzz_answers(const std::uint8_t* data, std::size_t size);
int fuzz_status_output(const std::uint8_t* data, std::size_t size);
int fuzz_dims(const std::uint8_t* data, std::size_t size);
int fuzz_comfy_history(const std::uint8_t* data, std::size_t size);
int fuzz_history_file(const std::uint8_t* data, std::size_t size);
int fuzz_settings(const std::uint8_t* data, std::size_t size);
int fuzz_upload(const std::uint8_t* data, std::size_t size);

struct Target {
    std::string_view name;  // also the folder of its corpus: fuzz/corpus/<name>
    int (*run)(const std::uint8_t*, std::size_t);
};

inline constexpr Target TARGETS[] = {
    {"socks5", fuzz_socks5},
    {"data_uri", fuzz_data_uri},
    {"answers", fuzz_answers},
    {"status_output", fuzz_status_output},
    {"dims", fuzz_dims},
    {"comfy_history", fuzz_comfy_history},
    {"history_file", fuzz_history_file},
    {"settings", fuzz_settings},
    {"upload", fuzz_upload},
};

// Ends the process with `what` on standard error: a broken promise.
[[noreturn]] void broken(std::string_view what);

}  // namespace fuzz
