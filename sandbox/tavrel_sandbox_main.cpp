// tavrel-sandbox: the account service's stand-in as a program, so that the
// workbench can be tried on a machine with no account anywhere. Serves on
// 127.0.0.1 with one demo account until SIGINT or SIGTERM.
//
//   tavrel-sandbox [--port N] [--email E] [--password P] [--port-file PATH]

#include "sandbox/account_service.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

namespace {

struct Options {
    int port = 0;
    std::string email = "demo@lumaro.example";
    std::string password = "lumaro-demo";
    std::string port_file;
};

[[noreturn]] void usage(int code) {
    (code ? std::cerr : std::cout)
        << "usage: tavrel-sandbox [--port N] [--email E] [--password P] [--port-file PATH]\n";
    std::exit(code);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") usage(0);
        if (i + 1 >= argc) usage(2);
        std::string value = argv[++i];
        if (arg == "--port") {
            try {
                std::size_t used = 0;
                o.port = std::stoi(value, &used);
                if (used != value.size() || o.port < 0 || o.port > 65535) usage(2);
            } catch (const std::exception&) {
                usage(2);
            }
        } else if (arg == "--email") {
            o.email = value;
        } else if (arg == "--password") {
            o.password = value;
        } else if (arg == "--port-file") {
            o.port_file = value;
        } else {
            usage(2);
        }
    }
    return o;
}

// Written beside and renamed into place, so that a script polling for the
// file never reads half a number.
void write_port_file(const std::string& path, int port) {
    std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << port << "\n";
        if (!out.flush()) throw std::runtime_error("cannot write " + temp);
    }
    std::filesystem::rename(temp, path);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = parse(argc, argv);

    // Blocked before any thread starts, so that every server thread inherits
    // the mask and the signals reach only the sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        std::mutex log_lock;  // keeps the request lines whole
        sandbox::AccountService service(opt.port, [&log_lock](const std::string& line) {
            std::lock_guard guard(log_lock);
            std::cerr << "  " << line << std::endl;
        });
        sandbox::Account demo;
        demo.email = opt.email;
        demo.password = opt.password;
        demo.user = {{"email", opt.email}, {"name", "Demo"}};
        service.add_account(std::move(demo));

        if (!opt.port_file.empty()) write_port_file(opt.port_file, service.port());
        std::cout << "account service " << service.base_url() << "\n"
                  << "demo account: " << opt.email << " / " << opt.password << std::endl;

        int signo = 0;
        sigwait(&stop_signals, &signo);
        std::cerr << "tavrel-sandbox: stopping on signal " << signo << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "tavrel-sandbox: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
