// The HTTP front's fuzz inputs, seeds and every input that once found a
// fault, replayed through the fuzz target's own entry in the ordinary build;
// and that entry's session seam, which the fuzzing relies on to get past the
// session gate.
#include "front_exchange.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs() {
    std::vector<fs::path> out;
    for (const char* dir : {"corpus/http_front", "regressions/http_front"}) {
        fs::path d = fs::path(OVRIN_SOURCE_DIR) / "fuzz" / dir;
        if (!fs::is_directory(d)) continue;
        for (const auto& e : fs::directory_iterator(d))
            if (e.is_regular_file()) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string bytes_of(const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int status_of(const std::string& answer) {
    return answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

class FrontInput : public ::testing::TestWithParam<fs::path> {};

TEST_P(FrontInput, AnswersInKind) {
    const std::string request = bytes_of(GetParam());
    const std::string answer = front_fuzz::exchange(request);
    EXPECT_EQ(front_fuzz::fault_in(request, answer), std::nullopt) << GetParam() << "\n" << answer.substr(0, 400);
    // The front still serves a plain request after it.
    const std::string after = front_fuzz::exchange("GET /login HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n");
    EXPECT_EQ(after.substr(0, 15), "HTTP/1.1 200 OK");
}

std::string name_of(const ::testing::TestParamInfo<fs::path>& info) {
    std::string name = info.param.parent_path().filename().string() == "http_front" &&
                               info.param.parent_path().parent_path().filename() == "regressions"
                           ? "regression_"
                           : "seed_";
    for (char c : info.param.filename().string()) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Replay, FrontInput, ::testing::ValuesIn(inputs()), name_of);

constexpr const char* HOST = "Host: 127.0.0.1:8765\r\n";

// A connection whose answers are far longer than a socket's queue (a page
// asked for again and again on one connection) comes back whole.
TEST(FrontExchange, AnswersLongerThanTheSocketsQueueComeBackWhole) {
    std::string request;
    constexpr int TIMES = 400;  // 400 x app.js: about 35 MB
    for (int i = 0; i < TIMES; ++i) request += std::string("GET /app.js HTTP/1.1\r\n") + HOST + "\r\n";
    const std::string answer = front_fuzz::exchange(request);
    std::size_t answers = 0;
    for (auto at = answer.find("HTTP/1.1 200 OK"); at != std::string::npos; at = answer.find("HTTP/1.1 200 OK", at + 1))
        ++answers;
    EXPECT_EQ(answers, static_cast<std::size_t>(TIMES));
}

// What the fuzzing may reach of the outside stays on this machine: the
// server inspection finds the one server at 127.0.0.1, where nothing listens.
TEST(FrontExchange, ServerInspectionStaysOnThisMachine) {
    const std::string answer = front_fuzz::exchange(std::string("GET /api/servers/status HTTP/1.1\r\n") + HOST +
                                                    "Cookie: tvl_session=@SID@\r\n\r\n");
    ASSERT_EQ(status_of(answer), 200) << answer.substr(0, 400);
    const auto body = boost::json::parse(answer.substr(answer.find("\r\n\r\n") + 4)).as_object();
    const auto& servers = body.at("servers").as_array();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].at("id"), "backend");
    EXPECT_NE(servers[0].at("health").at("error").as_string().find("127.0.0.1 port 9"), std::string::npos) << body;
    EXPECT_NE(body.at("account").at("error").as_string().find("127.0.0.1 port 9"), std::string::npos) << body;
}

// After a fresh start the harness has a live session again and the old
// service's jobs are gone with it.
TEST(FrontExchange, AFreshStartServesWithANewSession) {
    const std::string jobs = std::string("GET /api/jobs HTTP/1.1\r\n") + HOST + "Cookie: tvl_session=@SID@\r\n\r\n";
    ASSERT_EQ(status_of(front_fuzz::exchange(jobs)), 200);
    front_fuzz::renew();
    const std::string answer = front_fuzz::exchange(jobs);
    ASSERT_EQ(status_of(answer), 200) << answer.substr(0, 400);
    EXPECT_NE(answer.find("\"jobs\":[]"), std::string::npos) << answer.substr(0, 400);
}

TEST(FrontExchange, SessionMarkPassesTheGate) {
    struct Case {
        const char* cookie;
        int status;
    } cases[] = {
        {"", 401},                               // no cookie: the gate answers
        {"Cookie: tvl_session=nope\r\n", 401},   // an unknown session
        {"Cookie: tvl_session=@SID@\r\n", 200},  // the live session the mark stands for
    };
    for (const auto& c : cases) {
        std::string answer = front_fuzz::exchange(std::string("GET /api/jobs HTTP/1.1\r\n") + HOST + c.cookie + "\r\n");
        EXPECT_EQ(status_of(answer), c.status) << c.cookie << answer;
    }
}

TEST(FrontExchange, LoggingOutLeavesALiveSessionForTheNextInput) {
    std::string out = front_fuzz::exchange(std::string("POST /api/tvl/logout HTTP/1.1\r\n") + HOST +
                                           "Cookie: tvl_session=@SID@\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(status_of(out), 200) << out;
    std::string answer =
        front_fuzz::exchange(std::string("GET /api/jobs HTTP/1.1\r\n") + HOST + "Cookie: tvl_session=@SID@\r\n\r\n");
    EXPECT_EQ(status_of(answer), 200) << answer;
}

TEST(FrontExchange, GenerateStartsAJobThatIsCancelled) {
    const std::string body = R"({"prompt":"a cat"})";
    std::string answer = front_fuzz::exchange(std::string("POST /api/generate HTTP/1.1\r\n") + HOST +
                                              "Cookie: tvl_session=@SID@\r\nContent-Type: application/json\r\n" +
                                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_EQ(status_of(answer), 200) << answer;
    auto at = answer.find("\"job_id\":\"");
    ASSERT_NE(at, std::string::npos) << answer;
    std::string id = answer.substr(at + 10, answer.find('"', at + 10) - at - 10);
    std::string job = front_fuzz::exchange(std::string("GET /api/job?id=") + id + " HTTP/1.1\r\n" + HOST +
                                           "Cookie: tvl_session=@SID@\r\n\r\n");
    EXPECT_EQ(status_of(job), 200) << job;
    EXPECT_NE(job.find("cancel"), std::string::npos) << job;
}

TEST(FrontExchange, FaultsItReports) {
    const std::string leaked = "HTTP/1.1 400 Bad Request\r\n\r\n{\"error\":\"fuzz-session-token\"}";
    struct Case {
        const char* request;
        std::string answer;
        bool fault;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", "", false},  // closed without an answer
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n", false},
        {"GET / HTTP/1.1\r\n\r\n", "garbage", true},
        {"GET / HTTP/1.1\r\n\r\n", leaked, true},
        {"POST /x HTTP/1.1\r\nX: fuzz-session-token\r\n\r\n", leaked, false},  // its own bytes echoed
    };
    for (const auto& c : cases)
        EXPECT_EQ(front_fuzz::fault_in(c.request, c.answer).has_value(), c.fault) << c.request << c.answer;
}

}  // namespace
