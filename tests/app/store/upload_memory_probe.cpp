// One upload in a process of its own, so that its memory can be told from
// everything else a test does: stores the image in FILE as a data URI of
// type MIME in DIR through the real codec module, then prints the record's
// size, the resident high-water mark, the time the upload took and how much
// address space it reserved beyond what the process held before.
//   upload_memory_probe FILE MIME DIR
#include "app/store/image_codec_handle.h"
#include "app/store/image_store.h"
#include "core/base64.h"
#include "support/process_memory.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s FILE MIME DIR\n", argv[0]);
        return 2;
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        const std::filesystem::path dir = argv[3];
        app::ImageCodecHandle codec{std::filesystem::path(OVRIN_BUILD_DIR) / codec::MODULE_NAME};
        if (!codec.get()) throw std::runtime_error("no codec");
        app::ImageStore store(dir, dir, codec);
        std::string uri = "data:" + std::string(argv[2]) + ";base64," + core::base64_encode(bytes.str());
        bytes.str({});
        const long before = test_support::peak_resident_kib();
        const long virtual_before = test_support::peak_virtual_kib();
        const auto start = std::chrono::steady_clock::now();
        app::ImageRecord r = store.save_upload(uri);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        std::printf("size %dx%d start %ld peak %ld ms %lld reserved %ld\n", r.w, r.h, before,
                    test_support::peak_resident_kib(), static_cast<long long>(ms),
                    test_support::peak_virtual_kib() - virtual_before);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
