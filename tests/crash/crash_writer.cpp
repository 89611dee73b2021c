// A child for the kill tests: rewrites one of the service's files over and
// over, as fast as it can, until it is killed. Prints "ready" once it has
// set up, so that the killer's random moment falls inside the writing.
//
//   crash_writer tag DIR             tag_png on DIR/outputs/image.png
//   crash_writer state DIR           the account state file DIR/tavrel_state.json
//   crash_writer history DIR         appends to DIR/history.jsonl
//   crash_writer known_hosts DIR PORT USER KEY
//                                    connects to an sshd, recording its host key
//                                    in DIR/known_hosts
//
// With "once" after the mode's arguments it does one round and exits 0: the
// next start of the program on what a killed one left behind.
#include "app/store/history.h"
#include "app/store/image_codec_handle.h"
#include "app/store/image_store.h"
#include "codec/image_codec.h"
#include "servers/ssh.h"
#include "tavrel/account_state.h"

#include <boost/json/object.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

int run(const std::vector<std::string>& args) {
    if (args.size() < 2) return 2;
    const std::string& mode = args[0];
    const fs::path dir = args[1];
    const bool once = args.back() == "once";

    std::function<void(long)> step;
    app::ImageCodecHandle codec(fs::path(OVRIN_BUILD_DIR) / codec::MODULE_NAME);
    app::ImageStore store(dir / "uploads", dir / "outputs", codec);
    tavrel::AccountState state(dir / "tavrel_state.json");
    app::History history(dir / "history.jsonl");
    std::string pad(2000, 'x');

    if (mode == "tag") {
        if (!codec.get()) return 3;
        step = [&](long i) {
            // Two prompts of different lengths, so that old and new differ in size.
            store.tag_png(dir / "outputs" / "image.png", i % 2 ? "一只猫" : std::string(1500, 'p'), "Lumaro", "");
        };
    } else if (mode == "state") {
        state.stable_device_id();
        step = [&](long i) { state.remember_email("user" + std::to_string(i) + "@example.com", i % 2 == 0); };
    } else if (mode == "history") {
        step = [&](long i) { history.append_history(json::object{{"n", i}, {"pid", ::getpid()}, {"pad", pad}}); };
    } else if (mode == "known_hosts" && args.size() >= 5) {
        servers::ServerRecord server;
        server.id = "backend";
        server.host = "127.0.0.1";
        server.port = std::stoi(args[2]);
        server.user = args[3];
        const fs::path key = args[4];
        step = [&, server, key](long) {
            servers::Ssh ssh(server, key, dir / "known_hosts");
            ssh.connect();
        };
    } else {
        return 2;
    }

    step(0);
    std::printf("ready\n");
    std::fflush(stdout);
    if (once) return 0;
    for (long i = 1;; ++i) step(i);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "crash_writer: %s\n", e.what());
        return 1;
    }
}
