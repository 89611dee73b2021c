/*
 * Builds each console line or failure trace as one complete string, line break included, before a
 * single write and a flush, so output appears promptly even when the stream is buffered.
 */
#include "core/log.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

namespace core {
namespace {

// typeid on the reference gives the thrown object's dynamic type, not std::exception. The
// demangled name is malloc'ed, hence std::free; if demangling fails the mangled name is used.
std::string type_name(const std::exception& e) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? name.get() : typeid(e).name();
}

}  // namespace

void log_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void say(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void warn(std::string_view message) {
    std::string text = "  ! ";
    text += message;
    say(text);
}

// Ends without a line break, because log_line adds it.
std::string failure_report(std::string_view where, const std::exception& e) {
    std::string text = "Traceback (";
    text += where;
    text += "):\n  ";
    text += type_name(e);
    text += ": ";
    text += e.what();
    return text;
}

void log_failure(std::string_view where, const std::exception& e) {
    log_line(failure_report(where, e));
}

}  // namespace core
