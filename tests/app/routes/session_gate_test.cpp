// The session gate in front of every workbench route: without a valid
// session each answers the login-required answer and does nothing, and a
// route that looks the session up again finds it ended when it ended during
// the request.
#include "app/http/server.h"
#include "workbench_fixture.h"

#include <atomic>
#include <filesystem>

namespace workbench_test {
namespace {

// Sends the workbench's requests without a live session and expects the same 401 body each time,
// then looks for traces of work in the jobs, the upload folder and the gateway's log. The second
// test puts another server in front of the same service, with a session store whose clock moves by
// look-ups, so that a session passes the gate and is over when the route asks again. That count
// restarts with each new session, so each request there needs a fresh one.
const std::string LOGIN_REQUIRED = R"({"error":"login_required","next":"/login"})";

struct Route {
    const char* method;
    const char* target;
    const char* body;
};

// A request that got past the gate would be noticed: the ids named here belong to no job, while
// generate and upload would leave a job or a file behind.
const Route ROUTES[] = {
    {"GET", "/api/config", ""},
    {"GET", "/api/channel", ""},
    {"GET", "/api/local/status", ""},
    {"GET", "/api/job?id=abc", ""},
    {"GET", "/api/jobs", ""},
    {"GET", "/api/history?limit=5", ""},
    {"GET", "/api/gallery?q=abc&limit=5", ""},
    {"POST", "/api/channel/reconnect", ""},
    {"POST", "/api/local/start", ""},
    {"POST", "/api/upload", R"({"images":["data:image/png;base64,iVBORw0KGgo="]})"},
    {"POST", "/api/generate", R"({"prompt":"p"})"},
    {"POST", "/api/job/cancel", R"({"job_id":"abc"})"},
    {"POST", "/api/job/move", R"({"job_id":"abc","to":"first"})"},
    {"POST", "/api/gallery/mark", R"({"id":"a.png","fav":true})"},
    {"POST", "/api/polish", R"({"prompt":"p"})"},
    {"POST", "/api/open-folder", ""},
};

TEST_F(WorkbenchRoutes, EveryRouteIsBehindTheSessionGate) {
    start();
    // Taken after start(), so whatever starting and signing in sent to the gateway is not counted.
    const std::size_t gateway_heard = gateway_.received().size();
    // No cookie, an id the store does not know, and a valid id under another cookie's name, which
    // must not count.
    for (const std::string& cookie : std::vector<std::string>{"", "tvl_session=not-a-session", "other=" + sid_}) {
        for (const auto& r : ROUTES) {
            std::vector<std::pair<std::string, std::string>> h{{"Content-Type", "application/json"}};
            if (!cookie.empty()) h.emplace_back("Cookie", cookie);
            auto a = testing_support::http_request(svc_->port(), r.method, r.target, h, r.body);
            EXPECT_EQ(a.status, 401) << r.method << " " << r.target << " with '" << cookie << "'";
            EXPECT_EQ(a.body, LOGIN_REQUIRED) << r.target;
        }
    }
    EXPECT_TRUE(svc_->service().jobs.all().empty()) << "a job was made";
    EXPECT_TRUE(std::filesystem::is_empty(svc_->service().paths.upload_dir)) << "an upload was stored";
    EXPECT_EQ(gateway_.received().size(), gateway_heard) << "the gateway was asked";
}

// A session store whose clock stands still for a session's first two
// look-ups (its creation and the gate's) and then jumps past its lifetime,
// so that the session ends between the gate and the route.
class EndsAfterTheGate {
public:
    // The clock reads lookups_, which is declared before sessions_ and so exists before the store
    // is built and until after it is gone.
    EndsAfterTheGate() : sessions_(3600, [this] { return clock(); }) {}

    std::string new_session() {
        // Without the reset a second session would be created at the late time and still be valid
        // when the route looks.
        lookups_ = 0;
        return sessions_.new_session("token-that-ends", json::object{{"email", USER}});
    }
    app::Sessions& sessions() { return sessions_; }

private:
    // Calls 0 and 1 give 1.0e9 and call 2 gives 1.0e9 + 7200, which is 3600 s beyond the 3600 s
    // lifetime. A further look-up before the route's own would end the session too early for this
    // test.
    double clock() { return lookups_++ < 2 ? 1.0e9 : 1.0e9 + 7200; }

    // Atomic because the test's thread creates the sessions while the server looks them up from
    // its own side.
    std::atomic<int> lookups_{0};
    app::Sessions sessions_;
};

TEST_F(WorkbenchRoutes, ASessionThatEndsDuringTheRequestCountsAsAbsent) {
    start();
    // Made through the ordinary server for the same user as the ending sessions, so the job routes
    // below are given a job that exists.
    const std::string own_job = generate({{"prompt", "p"}});
    EndsAfterTheGate ending;
    app::Service& s = svc_->service();
    // Only the session store is replaced; routes, folders and jobs are those of the running
    // service. Port 0 lets the system choose a free port, read back with server.port().
    app::Server server(app::FrontConfig{.sessions = ending.sessions(),
                                        .web_dir = s.paths.web_dir,
                                        .upload_dir = s.paths.upload_dir,
                                        .output_dir = s.paths.output_dir,
                                        .ops_mode = s.product.ops_mode,
                                        .routes = app::all_routes(s)},
                       0);
    std::thread serving([&] { server.serve_forever(); });

    const Route routes[] = {
        {"POST", "/api/generate", R"({"prompt":"p"})"},
        {"POST", "/api/polish", R"({"prompt":"p"})"},
        {"GET", "/api/jobs", ""},
    };
    for (const auto& r : routes) {
        auto a = testing_support::http_request(server.port(), r.method, r.target,
                                               {{"Cookie", "tvl_session=" + ending.new_session()}}, r.body);
        EXPECT_EQ(a.status, 401) << r.target << ": " << a.body;
        EXPECT_EQ(a.body, LOGIN_REQUIRED) << r.target;
    }
    for (const Route& r :
         {Route{"GET", "/api/job?id=", ""}, Route{"POST", "/api/job/cancel", ""}, Route{"POST", "/api/job/move", ""}}) {
        // The GET route takes the job's id in its query and the POST routes in their body; "to"
        // matters only to the move.
        std::string target = std::string(r.target) + (r.method == std::string("GET") ? own_job : "");
        std::string body =
            r.method == std::string("POST") ? core::to_json(json::object{{"job_id", own_job}, {"to", "first"}}) : "";
        auto a = testing_support::http_request(server.port(), r.method, target,
                                               {{"Cookie", "tvl_session=" + ending.new_session()}}, body);
        EXPECT_EQ(a.status, 401) << target << ": " << a.body;
        EXPECT_EQ(a.body, LOGIN_REQUIRED) << target;
    }
    // serve_forever has to return before the join. The checks since the thread began are EXPECTs,
    // because an ASSERT would return early and destroy a joinable thread, which terminates the
    // program.
    server.shutdown();
    serving.join();
    // The one job is own_job, made before the sessions that end; it must not have been cancelled
    // either.
    EXPECT_EQ(svc_->service().jobs.all().size(), 1u) << "a job was made for an ended session";
    EXPECT_FALSE(record(own_job)->cancel_requested());
}

}  // namespace
}  // namespace workbench_test
