// The relay on its own, for bench/relay: starts the SOCKS5 relay to one
// server and prints its port, then serves until stdin closes or a signal.
//
//   relay-proxy HOST PORT USER KEY_FILE KNOWN_HOSTS
#include "servers/server_list.h"
#include "servers/socks_relay.h"

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: relay-proxy HOST PORT USER KEY_FILE KNOWN_HOSTS\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    boost::json::object cfg{
        {"servers", boost::json::array{boost::json::object{{"id", "bench"},
                                                           {"name", "bench"},
                                                           {"host", argv[1]},
                                                           {"port", std::stoi(argv[2])},
                                                           {"user", argv[3]},
                                                           {"key", "k"},
                                                           {"ssh", true}}}},
        {"keys", {{"k", argv[4]}}},
        {"known_hosts", argv[5]},
    };
    servers::ServerList list(cfg);
    servers::SocksRelay relay(list);
    try {
        auto st = relay.start("bench", cfg);
        std::printf("%lld\n", static_cast<long long>(st.at("port").as_int64()));
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relay-proxy: %s\n", e.what());
        return 1;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    relay.stop();
    return 0;
}
