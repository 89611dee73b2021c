// tavrel-sandbox: the account service's stand-in as a program, so that the
// workbench can be tried on a machine with no account anywhere, with the
// cloud gateway's stand-in on the same port below /api/predict/v1 (where the
// workbench looks for the gateway by default) and, when asked, the two local
// engines' ComfyUI stand-ins with an installation folder laid out for them.
// With --state the account's sessions are kept in that file, so that a login
// the workbench remembers still holds after a restart of both. Each
// --also-email adds one more account with the same password, for pages
// that show what one account does beside another's jobs.
// Serves on 127.0.0.1 until SIGINT or SIGTERM.
//
//   tavrel-sandbox [--port N] [--email E] [--also-email E]... [--password P] [--port-file PATH]
//                  [--job-ms MS] [--timings-file PATH] [--state FILE]
//                  [--comfy-dir DIR [--qwen-port N] [--tamsel-port N] [--render-ms MS]]
//                  [--no-account]

#include "core/json.h"
#include "sandbox/account_service.h"
#include "sandbox/comfy_install.h"
#include "sandbox/comfy_service.h"
#include "sandbox/gateway_service.h"
#include "sandbox/stub_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Options {
    int port = 0;
    std::string email = "demo@lumaro.example";
    std::vector<std::string> also_emails;  // further accounts, with the same password
    std::string password = "lumaro-demo";
    std::string port_file;
    std::string comfy_dir;  // empty: no ComfyUI stand-ins
    int qwen_port = 0;
    int tamsel_port = 0;
    int render_ms = 3000;      // long enough to see an image being made
    int job_ms = 2000;         // a gateway job from submission to "done"
    std::string timings_file;  // the gateway's job timings, written on the way out
    std::string state_file;    // the account's sessions; empty: in memory only
    bool account = true;
};

[[noreturn]] void usage(int code) {
    (code ? std::cerr : std::cout)
        << "usage: tavrel-sandbox [--port N] [--email E] [--also-email E]... [--password P] [--port-file PATH]\n"
           "                      [--job-ms MS] [--timings-file PATH] [--state FILE]\n"
           "                      [--comfy-dir DIR [--qwen-port N] [--tamsel-port N] [--render-ms MS]]\n"
           "                      [--no-account]\n";
    std::exit(code);
}

int number(const std::string& value, int max) {
    try {
        std::size_t used = 0;
        int n = std::stoi(value, &used);
        if (used != value.size() || n < 0 || n > max) usage(2);
        return n;
    } catch (const std::exception&) {
        usage(2);
    }
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") usage(0);
        if (arg == "--no-account") {
            o.account = false;
            continue;
        }
        if (i + 1 >= argc) usage(2);
        std::string value = argv[++i];
        if (arg == "--port") {
            o.port = number(value, 65535);
        } else if (arg == "--email") {
            o.email = value;
        } else if (arg == "--also-email") {
            if (value.empty()) usage(2);
            o.also_emails.push_back(value);
        } else if (arg == "--password") {
            o.password = value;
        } else if (arg == "--port-file") {
            o.port_file = value;
        } else if (arg == "--comfy-dir") {
            if (value.empty()) usage(2);
            o.comfy_dir = value;
        } else if (arg == "--qwen-port") {
            o.qwen_port = number(value, 65535);
        } else if (arg == "--tamsel-port") {
            o.tamsel_port = number(value, 65535);
        } else if (arg == "--job-ms") {
            o.job_ms = number(value, 600'000);
        } else if (arg == "--timings-file") {
            o.timings_file = value;
        } else if (arg == "--state") {
            if (value.empty()) usage(2);
            o.state_file = value;
        } else if (arg == "--render-ms") {
            o.render_ms = number(value, 600'000);
        } else {
            usage(2);
        }
    }
    if (!o.account && o.comfy_dir.empty()) usage(2);    // nothing to serve
    if (!o.account && !o.state_file.empty()) usage(2);  // no sessions to keep
    return o;
}

// Written beside and renamed into place, so that a script polling for the
// file never reads half of it.
void write_whole_file(const std::string& path, const std::string& content) {
    std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << content;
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
        auto log_as = [&log_lock](std::string who) {
            return [&log_lock, who = std::move(who)](const std::string& line) {
                std::lock_guard guard(log_lock);
                std::cerr << "  " << who << line << std::endl;
            };
        };

        // The gateway answers on the account service's port; it accepts the
        // tokens the account service gave out.
        std::unique_ptr<sandbox::GatewayService> gateway;
        std::unique_ptr<sandbox::AccountService> accounts;
        if (opt.account) {
            sandbox::GatewayServiceOptions g;
            g.prefix = "/api/predict/v1";
            g.job_seconds = opt.job_ms / 1000.0;
            g.listen = false;
            gateway = std::make_unique<sandbox::GatewayService>(g);
            accounts = std::make_unique<sandbox::AccountService>(
                opt.port, log_as(""), [gw = gateway.get()](const sandbox::StubRequest& r) { return gw->answer(r); });
            gateway->set_token_validator(
                [a = accounts.get()](const std::string& token) { return a->token_valid(token); });
            sandbox::Account demo;
            demo.email = opt.email;
            demo.password = opt.password;
            demo.user = {{"email", opt.email}, {"name", "Demo"}};
            accounts->add_account(std::move(demo));
            for (const auto& email : opt.also_emails) {
                sandbox::Account more;
                more.email = email;
                more.password = opt.password;
                more.user = {{"email", email}, {"name", email}};
                accounts->add_account(std::move(more));
            }
            if (!opt.state_file.empty()) {
                accounts->keep_sessions_in(opt.state_file, [&log_lock](const std::string& line) {
                    std::lock_guard guard(log_lock);
                    std::cerr << "tavrel-sandbox: " << line << std::endl;
                });
            }
        }

        std::unique_ptr<sandbox::ComfyService> qwen, tamsel;
        if (!opt.comfy_dir.empty()) {
            sandbox::prepare_comfy_install(opt.comfy_dir);
            auto engine = [&](const char* id, int port) {
                sandbox::ComfyServiceOptions o;
                o.engine = id;
                o.port = port;
                o.render_ms = opt.render_ms;
                o.log = log_as(std::string(id) + ": ");
                return std::make_unique<sandbox::ComfyService>(std::move(o));
            };
            qwen = engine("qwen", opt.qwen_port);
            tamsel = engine("tamsel", opt.tamsel_port);
        }

        if (!opt.port_file.empty()) {
            // The account's port alone, as before; all of them as JSON once there are engines.
            if (!qwen) {
                write_whole_file(opt.port_file, std::to_string(accounts->port()) + "\n");
            } else {
                std::string json = "{";
                if (accounts) json += "\"account\": " + std::to_string(accounts->port()) + ", ";
                json += "\"qwen\": " + std::to_string(qwen->port()) +
                        ", \"tamsel\": " + std::to_string(tamsel->port()) + "}";
                write_whole_file(opt.port_file, json + "\n");
            }
        }
        if (accounts)
            std::cout << "account service " << accounts->base_url() << "\n"
                      << "demo account: " << opt.email << " / " << opt.password << "\n"
                      << "gateway " << accounts->base_url() << "/predict/v1\n";
        if (qwen)
            std::cout << "comfyui qwen " << qwen->base_url() << "\n"
                      << "comfyui tamsel " << tamsel->base_url() << "\n"
                      << "local engines in " << std::filesystem::absolute(opt.comfy_dir).string() << "\n";
        std::cout << std::flush;

        int signo = 0;
        sigwait(&stop_signals, &signo);
        std::cerr << "tavrel-sandbox: stopping on signal " << signo << std::endl;
        if (gateway && !opt.timings_file.empty()) {
            accounts.reset();  // no request is answered any more
            std::string lines;
            for (const auto& t : gateway->timings())
                lines += core::to_json(boost::json::object{
                             {"id", t.id}, {"prompt", t.prompt}, {"submitted", t.submitted}, {"done", t.done}}) +
                         "\n";
            write_whole_file(opt.timings_file, lines);
        }
    } catch (const std::exception& e) {
        std::cerr << "tavrel-sandbox: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
