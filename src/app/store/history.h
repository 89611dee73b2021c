// The history file (data/history.jsonl): one JSON line per job that ended
// done, appended under HISTORY_LOCK and read newest first from the end, so
// that reading the last lines costs the same however long the file grows.
// Any thread; failures are UserError.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <shared_mutex>
#include <string>

namespace app {

// A record is a few kilobytes (a prompt is at most the request body's 1 MiB,
// a revised prompt at most the provider's 4 MiB answer): a line of the file
// longer than this is damage, and its bytes are never held by a reader.
inline constexpr std::int64_t HISTORY_LINE_MAX_BYTES = 16 << 20;

class History {
public:
    // `appended` is called after each line written, outside the lock (the
    // gallery's index wakes to read it); it must not throw.
    explicit History(std::filesystem::path file, std::function<void()> appended = {})
        : file_(std::move(file)), appended_(std::move(appended)) {}

    // One line: members in their order, ", " and ": ", text as is.
    void append_history(const boost::json::object& record);

    // The last `limit` lines, newest first; lines that do not parse are
    // skipped and not replaced by older ones, and so is a line over 16 MiB,
    // whose bytes are never held; a read holds at most 64 MiB of lines and
    // stops there. Lines end in LF, CR LF or CR.
    boost::json::array read_history(int limit = 60) const;

    const std::filesystem::path& file() const { return file_; }

private:
    void write_line(const std::string& line);

    const std::filesystem::path file_;
    const std::function<void()> appended_;
    // HISTORY_LOCK: an append holds it alone; reads share it.
    mutable std::shared_mutex lock_;
};

}  // namespace app
