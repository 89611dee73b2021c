// The settings files with any contents: the generic reader, the product
// settings, the local engine's settings and the service settings, each of
// which either loads or refuses with a ConfigError; the server list of the
// service settings; then the typed reads on every member.
#include "app/startup/settings.h"
#include "core/config_file.h"
#include "fuzz/targets.h"
#include "fuzz/targets/scratch_file.h"
#include "local_engine/local_config.h"
#include "product/product.h"
#include "servers/server_list.h"

#include <stdexcept>

namespace fuzz {

int fuzz_settings(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto file = scratch_file("settings.json", bytes);

    std::optional<boost::json::object> obj;
    try {
        obj = core::read_json_object_file(file);
        if (!obj) broken("read_json_object_file: a written file read as missing");
    } catch (const core::ConfigError&) {}
    try {
        (void)product::load(file);
    } catch (const core::ConfigError&) {}
    try {
        (void)local_engine::load_config(file);
    } catch (const core::ConfigError&) {}
    app::Paths paths;
    paths.config_dir = scratch_dir("config");
    paths.root = paths.config_dir.parent_path();
    (void)scratch_file("config/tavrel.json", bytes);
    try {
        app::ServiceSettings service = app::load_service_settings(paths, "http://127.0.0.1:9");
        try {
            servers::ServerList list(service.tvl_cfg);
        } catch (const core::ConfigError&) {
            // a list it cannot read: start-up stops with the message; any
            // other exception would end the program, and the fuzzer with it
        }
    } catch (const core::ConfigError&) {}
    if (obj) {
        for (const auto& member : *obj) {
            try {
                (void)core::number_setting(*obj, member.key(), 0, "settings.json");
            } catch (const core::ConfigError&) {}
            try {
                (void)core::text_setting(*obj, member.key(), "settings.json");
            } catch (const core::ConfigError&) {}
        }
        boost::json::object base = product::defaults();
        core::merge_one_level(base, *obj);
    }
    return 0;
}

}  // namespace fuzz
