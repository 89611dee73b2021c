#include "core/log.h"

#include "core/mutex.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>

namespace core {
namespace {

// Lines gathered for standard error: written by the flusher thread at most
// LOG_FLUSH_EVERY after the first of a batch, in one write, and at once by
// the caller whose line makes the batch larger than MAX_PENDING (a reader
// that falls behind slows the writers, it does not grow the memory).
constexpr std::size_t MAX_PENDING = 256 * 1024;

struct ErrorLog {
    Mutex write_lock;  // held while a batch is taken and written: batches go out in the order taken
    Mutex lock;        // guards pending and flusher
    CondVar arrived;   // pending is no longer empty
    std::string pending GUARDED_BY(lock);
    bool flusher GUARDED_BY(lock) = false;  // the flusher thread runs (or was given up)
};

// Never destroyed: the flusher and whatever logs while the process exits
// use it to the end.
ErrorLog& error_log() {
    static ErrorLog* log = new ErrorLog;
    return *log;
}

void write_batch(ErrorLog& log) {
    MutexLock written(log.write_lock);
    std::string out;
    {
        MutexLock lock(log.lock);
        out.swap(log.pending);
    }
    if (out.empty()) return;
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

[[noreturn]] void run_flusher(ErrorLog& log) {
    for (;;) {
        {
            MutexLock lock(log.lock);
            log.arrived.wait(log.lock, [&]() REQUIRES(log.lock) { return !log.pending.empty(); });
        }
        // What comes meanwhile goes out in the same write.
        std::this_thread::sleep_for(LOG_FLUSH_EVERY);
        write_batch(log);
    }
}

void flush_at_exit() {
    flush_log();
}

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
    ErrorLog& log = error_log();
    bool first = false, full = false, start = false;
    {
        MutexLock lock(log.lock);
        first = log.pending.empty();
        log.pending.append(line);
        log.pending += '\n';
        full = log.pending.size() > MAX_PENDING;
        start = !log.flusher;
        log.flusher = true;
    }
    if (start) {
        std::atexit(flush_at_exit);
        try {
            std::thread([&log] { run_flusher(log); }).detach();
        } catch (const std::system_error&) {
            full = true;  // no thread to spare: this line, and the next, go out at once
            MutexLock lock(log.lock);
            log.flusher = false;
        }
    }
    if (full) write_batch(log);
    else if (first) log.arrived.notify_one();
}

void flush_log() {
    write_batch(error_log());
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
    // A trace goes out at once: the process may be about to end.
    log_line(failure_report(where, e));
    flush_log();
}

}  // namespace core
