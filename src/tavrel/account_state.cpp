#include "tavrel/account_state.h"

#include "core/json.h"
#include "core/utf8.h"
#include "platform/file_io.h"
#include "platform/random.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavrel {

namespace fs = std::filesystem;
namespace json = boost::json;

json::object AccountState::read() const {
    if (path_.empty()) return {};
    std::ifstream in(path_, std::ios::binary);
    if (!in) return {};
    std::ostringstream buf;
    buf << in.rdbuf();
    try {
        auto v = core::parse_json(core::utf8_replace_invalid(buf.str()));
        if (v.is_object()) return std::move(v.get_object());
    } catch (const std::exception&) {}
    return {};
}

void AccountState::write(const json::object& state) const {
    if (path_.empty()) return;
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    const std::string text = core::to_json(state, {core::JsonLayout::indented});
    try {
        platform::replace_file(path_, text);  // two programs may share one data folder
    } catch (const std::system_error& e) {
        throw std::runtime_error("无法写入 " + path_.string() + "：" + e.code().message());
    }
}

void AccountState::remember_email(const std::string& email, bool remember) {
    std::lock_guard lock(lock_);
    auto state = read();
    // Declining to be remembered also wipes the address stored earlier.
    state["last_email"] = remember ? email : std::string();
    state["remember"] = remember;
    write(state);
}

std::pair<std::string, bool> AccountState::last_email() const {
    std::lock_guard lock(lock_);
    auto state = read();
    std::string email = core::json_string(state, "last_email");
    return {email, core::member_truthy(state, "remember", false)};
}

std::string AccountState::stable_device_id() {
    std::lock_guard lock(lock_);
    auto state = read();
    if (const boost::json::string* stored = core::string_member(state, "device_id")) {
        std::string id(*stored);
        // A UUID in text form has 36 characters, so a shorter stored value is replaced. With an
        // empty path nothing is stored, and each call returns a new identifier.
        if (core::utf8_length(id) >= 36) return id;
    }
    std::string id = platform::random_uuid4();
    state["device_id"] = id;
    write(state);
    return id;
}

}  // namespace tavrel
