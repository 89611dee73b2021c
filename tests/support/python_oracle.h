// Python as the oracle of a table test: every case goes to one run of the
// system's python3 (Debian's, which has Pillow), and its answers come back in
// order. Used where our code must read or write text exactly as Python does.
// Any test thread; each call is one child process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// Runs `script` under /usr/bin/python3 with the path of a file as sys.argv[1]
// that holds one case per line, each the hex form of its bytes (`cases(path)`
// in the script reads them back as bytes). Returns the script's standard
// output split into lines. Fails the test with Python's traceback when the
// script does not exit cleanly.
std::vector<std::string> python_answers(std::string_view script, const std::vector<std::string>& cases);

// Python run once on a script of its own; its standard output and error.
std::string python_run(std::string_view script);

std::string hex(std::string_view bytes);  // lower-case, two digits a byte
std::string unhex(std::string_view hex);

}  // namespace testing_support
