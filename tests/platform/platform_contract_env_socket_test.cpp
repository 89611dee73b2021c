// What every form of the platform layer promises for environment variables
// and for waits on sockets, as one table built into the Linux tests and the
// Windows ones (run under Wine), like platform_contract_test.cpp.
#include "platform/environment.h"
#include "platform/random.h"
#include "platform/sealed_file.h"
#include "platform/socket_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

using platform::NativeSocket;
using platform::SocketWait;

TEST(ContractEnvironment, VariablesAreSetAndReadAsUtf8) {
    const std::string name = "OVRIN_CONTRACT_" + platform::random_uuid4().substr(0, 8);
    EXPECT_EQ(platform::environment_variable(name), std::nullopt) << "not set yet";
    const std::string values[] = {"1", "http://127.0.0.1:9/api", "名前 with space", std::string(3000, 'v')};
    for (const auto& v : values) {
        platform::set_environment_variable(name, v);
        EXPECT_EQ(platform::environment_variable(name), v);
    }
}

#ifdef _WIN32
void close_socket(NativeSocket s) {
    closesocket(static_cast<SOCKET>(s));
}
#else
void close_socket(NativeSocket s) {
    ::close(s);
}
#endif

// Two connected TCP sockets on the loopback, closed at the end.
class LoopbackPair {
public:
    LoopbackPair() {
#ifdef _WIN32
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
        const auto listener = static_cast<NativeSocket>(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        a_ = static_cast<NativeSocket>(::socket(AF_INET, SOCK_STREAM, 0));
        ok_ = ::connect(a_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        b_ = static_cast<NativeSocket>(::accept(listener, nullptr, nullptr));
        close_socket(listener);
    }
    ~LoopbackPair() {
        close_socket(a_);
        close_socket(b_);
    }
    bool ok() const {
        return ok_;
    }
    NativeSocket a() const {
        return a_;
    }
    NativeSocket b() const {
        return b_;
    }
    void send_byte() {
        ::send(a_, "x", 1, 0);
    }
    int recv_byte() {
        char c;
        return static_cast<int>(::recv(b_, &c, 1, 0));
    }

private:
    NativeSocket a_{}, b_{};
    bool ok_ = false;
};

TEST(ContractSocketWait, ReadyAtOnceOrAtTheTimeOut) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    int error = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::wait_socket(pair.b(), SocketWait::readable, 100, &error), 0) << "nothing sent yet";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    EXPECT_EQ(platform::wait_socket(pair.a(), SocketWait::writable, 0, &error), 1);
    pair.send_byte();
    EXPECT_EQ(platform::wait_socket(pair.b(), SocketWait::readable, 60000, &error), 1);
    EXPECT_EQ(pair.recv_byte(), 1);
    // The peer's shut-down reads as the end: ready, and nothing to read.
    platform::shutdown_socket(pair.a());
    EXPECT_EQ(platform::wait_socket(pair.b(), SocketWait::readable, 60000, &error), 1);
    EXPECT_EQ(pair.recv_byte(), 0);
}

TEST(ContractSocketWait, AShutDownWakesAWaitWithoutEnd) {
#ifdef _WIN32
    // Under Wine a shut-down does not end a WSAPoll on the same socket; the
    // HTTP front that relies on it is built for POSIX only.
    GTEST_SKIP() << "not a promise of the Windows form";
#endif
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    int woke = -2;
    std::thread waiter([&] {
        int error = 0;
        woke = platform::wait_socket(pair.b(), SocketWait::readable, -1, &error);
    });
    // Shut down from this thread while the waiter may be inside the wait or
    // about to enter it: either way it returns.
    std::this_thread::yield();
    platform::shutdown_socket(pair.b());
    waiter.join();
    EXPECT_EQ(woke, 1);
}

// A sealed file gives its bytes to a socket, the head sent before it
// arriving first; where the system has none (Windows) there is none to make
// and the front sends the bytes itself.
TEST(ContractSealedFile, BytesGoToASocketFromTheFileOrThereIsNone) {
    std::string bytes(200000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253);
    const auto file = platform::SealedFile::make(bytes);
#ifdef _WIN32
    EXPECT_EQ(file, nullptr);
    return;
#else
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->size(), bytes.size());
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        while (got.size() < 5 + bytes.size()) {
            const auto n = ::recv(pair.b(), buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    bool would_block = false;
    int error = 0;
    EXPECT_EQ(platform::SealedFile::send_before(pair.a(), "head:", &would_block, &error), 5);
    // From an offset, then the rest; a blocking socket takes each whole.
    EXPECT_EQ(file->send_to(pair.a(), 0, 1000, &would_block, &error), 1000);
    EXPECT_EQ(file->send_to(pair.a(), 1000, bytes.size(), &would_block, &error),
              static_cast<std::int64_t>(bytes.size() - 1000));
    EXPECT_EQ(file->send_to(pair.a(), bytes.size(), 10, &would_block, &error), 0) << "nothing after the end";
    reader.join();
    EXPECT_TRUE(got == "head:" + bytes);
    // A socket that is gone fails with the system's code.
    platform::shutdown_socket(pair.a());
    EXPECT_EQ(file->send_to(pair.a(), 0, 10, &would_block, &error), -1);
    EXPECT_NE(error, 0);
#endif
}

}  // namespace
