// The account state file (data/tavrel_state.json): the device identifier and
// the remembered e-mail. Read leniently, rewritten whole; every change is a
// read-modify-write under one lock, written to a temporary file and renamed
// over the old one, so that no reader ever sees half a file. Any thread.
#pragma once

#include <boost/json/object.hpp>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

namespace tavrel {

class AccountState {
public:
    explicit AccountState(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }

    boost::json::object read() const;  // {} for no path, no file or a file that is not an object
    // Rewrites the file whole; throws std::runtime_error when it cannot.
    void write(const boost::json::object& state) const;

    void remember_email(const std::string& email, bool remember);
    std::pair<std::string, bool> last_email() const;
    std::string stable_device_id();

private:
    const std::filesystem::path path_;  // empty: nothing is kept
    mutable std::mutex lock_;           // serialises every read-modify-write of the file
};

}  // namespace tavrel
