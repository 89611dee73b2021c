/*
 * Gives the fuzz targets real files and directories to hand to readers that take a path. Both
 * functions place their names under one ScratchDir, a function-local static made on first use and
 * removed when the process exits normally.
 */
#include "fuzz/targets/scratch_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace fuzz {

namespace fs = std::filesystem;

namespace {

// One directory per process, removed at exit, so that parallel fuzzers and
// test runs never share a file.
struct ScratchDir {
    fs::path dir;
    ScratchDir() {
        dir = fs::temp_directory_path() / ("ovrin-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

ScratchDir& scratch() {
    static ScratchDir dir;
    return dir;
}

}  // namespace

fs::path scratch_dir(std::string_view name) {
    fs::path dir = scratch().dir / std::string(name);
    fs::create_directories(dir);
    return dir;
}

fs::path scratch_file(std::string_view name, std::string_view bytes) {
    fs::path file = scratch().dir / std::string(name);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checked after close, so that a failed open, write or final flush all end here instead of the
    // target reading a short file.
    if (!out) {
        std::cerr << "cannot write " << file << "\n";
        std::abort();
    }
    return file;
}

}  // namespace fuzz
