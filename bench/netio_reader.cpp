// The request reader against the read sequence the servers used before it
// (Beast's read_header into an empty body, then read into a string body), side
// by side in one run on the same bytes.
//
//     build/bench/netio-reader [REQUESTS]
//
// For each kind of request, a client thread writes REQUESTS copies of it
// (200,000 by default), pipelined, over a loopback connection, and another
// drains the answers; the server thread reads every request, touches every
// field as a caller copying the head would, and answers it as the front does
// (Server, Date, three headers, a small JSON body): the old way with Beast's
// serializer, the new one with netio's writer. Measured: the server thread's
// CPU time per request (best of three runs) and heap allocations per request.
// The ratio new/old of the total CPU time prints last.
#include "core/agent_name.h"
#include "netio/request_reader.h"
#include "netio/response_writer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <thread>

// Every heap allocation is counted; GCC takes the replaced pair for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<long> allocations{0};

}  // namespace

void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

struct Kind {
    const char* name;
    std::string request;
};

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Figures {
    double cpu_ns = 0;  // per request
    double allocs = 0;  // per request
    long served = 0;
};

// What a caller does with a head: looks at every byte of it once.
std::size_t touched = 0;

const std::string ANSWER = R"({"jobs":[],"running":0,"queued":0,"note":"nothing to show yet, the queue is empty"})";
const std::vector<netio::Header> ANSWER_HEADERS{{"Content-Type", "application/json; charset=utf-8"},
                                                {"Content-Length", std::to_string(ANSWER.size())},
                                                {"Cache-Control", "no-store"}};

bool old_answer(netio::TimedStream& stream) {
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::server, std::string(core::AGENT_NAME));
    res.set(http::field::date, netio::http_date());
    for (const auto& [k, v] : ANSWER_HEADERS) res.insert(k, v);
    res.body() = ANSWER;
    boost::system::error_code ec;
    http::write(stream, res, ec);
    return !ec;
}

bool new_answer(netio::TimedStream& stream) {
    return netio::write_response(stream, {200, core::AGENT_NAME, ANSWER_HEADERS, ANSWER, true});
}

void old_sequence(tcp::socket& socket, Figures& f) {
    netio::TimedStream stream(socket, 10'000);
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::empty_body> head;
        head.header_limit(64 * 1024);
        head.body_limit(boost::none);
        boost::system::error_code ec;
        http::read_header(stream, buffer, head, ec);
        if (ec) {
            if (ec != http::error::end_of_stream) std::fprintf(stderr, "old sequence: %s\n", ec.message().c_str());
            return;
        }
        const auto& h = head.get();
        touched += h.method_string().size() + h.target().size();
        for (const auto& field : h) touched += field.name_string().size() + field.value().size();
        http::request_parser<http::string_body> full(std::move(head));
        if (!full.is_done()) {
            http::read(stream, buffer, full, ec);
            if (ec) return;
        }
        std::string body = std::move(full.get().body());
        touched += body.size();
        if (!old_answer(stream)) return;
        ++f.served;
    }
}

void new_reader(tcp::socket& socket, Figures& f) {
    netio::TimedStream stream(socket, 10'000);
    netio::RequestReader reader(stream);
    netio::RequestHead head;
    std::string body;
    while (reader.read_head(head) == netio::HeadStatus::request) {
        touched += head.method().size() + head.target().size();
        for (netio::HeaderField field : head) touched += field.name.size() + field.value.size();
        if (reader.read_body(body) != netio::BodyStatus::complete) return;
        touched += body.size();
        if (!new_answer(stream)) return;
        ++f.served;
    }
}

template <class Serve>
Figures run(const Kind& kind, long count, Serve serve) {
    net::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket client(ioc), server(ioc);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    std::thread writer([&] {
        std::string batch;
        for (int i = 0; i < 256; ++i) batch += kind.request;
        for (long sent = 0; sent < count; sent += 256) {
            boost::system::error_code ec;
            net::write(client, net::buffer(batch), ec);
            if (ec) return;
        }
        client.shutdown(tcp::socket::shutdown_send);
    });
    std::thread drain([&] {
        std::vector<char> sink(256 * 1024);
        boost::system::error_code ec;
        while (!ec) client.read_some(net::buffer(sink), ec);
    });
    Figures f;
    long allocs_before = allocations.load();
    double cpu_before = thread_cpu_seconds();
    serve(server, f);
    double cpu = thread_cpu_seconds() - cpu_before;
    long allocs = allocations.load() - allocs_before;
    server.close();  // a server that stopped early does not leave the writer blocked
    writer.join();
    drain.join();
    f.cpu_ns = cpu * 1e9 / static_cast<double>(f.served ? f.served : 1);
    f.allocs = static_cast<double>(allocs) / static_cast<double>(f.served ? f.served : 1);
    return f;
}

template <class Serve>
Figures best_of_three(const Kind& kind, long count, Serve serve) {
    Figures best;
    for (int i = 0; i < 3; ++i) {
        Figures f = run(kind, count, serve);
        if (i == 0 || f.cpu_ns < best.cpu_ns) best = f;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    long count = argc > 1 ? std::atol(argv[1]) : 200'000;
    count = (count + 255) / 256 * 256;
    const Kind kinds[] = {
        {"wrk GET", "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n"},
        {"browser GET",
         "GET /api/jobs HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nConnection: keep-alive\r\n"
         "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
         "Safari/537.36\r\n"
         "Accept: application/json, text/plain, */*\r\nAccept-Encoding: gzip, deflate, br\r\n"
         "Accept-Language: zh-CN,zh;q=0.9,en;q=0.8\r\nReferer: http://127.0.0.1:8765/\r\n"
         "Sec-Fetch-Mode: cors\r\nSec-Fetch-Site: same-origin\r\n"
         "Cookie: tvl_session=0123456789abcdef0123456789abcdef\r\n\r\n"},
        {"small POST",
         "POST /api/job/cancel HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nContent-Type: application/json\r\n"
         "Cookie: tvl_session=0123456789abcdef0123456789abcdef\r\nContent-Length: 28\r\n\r\n"
         "{\"id\": \"job-0123456789abcd\"}"},
    };
    std::printf("%-12s %12s %12s %12s %12s\n", "request", "old ns/req", "new ns/req", "old allocs", "new allocs");
    double old_total = 0, new_total = 0;
    for (const auto& k : kinds) {
        Figures o = best_of_three(k, count, old_sequence);
        Figures n = best_of_three(k, count, new_reader);
        if (o.served != count || n.served != count) {
            std::fprintf(stderr, "%s: served %ld and %ld of %ld\n", k.name, o.served, n.served, count);
            return 1;
        }
        std::printf("%-12s %12.0f %12.0f %12.2f %12.2f\n", k.name, o.cpu_ns, n.cpu_ns, o.allocs, n.allocs);
        old_total += o.cpu_ns;
        new_total += n.cpu_ns;
    }
    std::printf("(touched %zu bytes)\n", touched);
    std::printf("ratio new/old CPU per request: %.2f\n", new_total / old_total);
}
