// The registry's lists of an owner's jobs: newest first whatever order they
// were inserted in, equal times ordered by id, at most the limit, only that
// owner's, and an id inserted twice listed once.
#include "app/jobs/job_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::shared_ptr<app::Job> job(const std::string& id, const std::string& owner, double created) {
    app::JobParams p;
    if (!owner.empty()) p.email = owner;
    return std::make_shared<app::Job>(id, app::JobLane::cloud, std::move(p), created);
}

std::vector<std::string> ids(const std::vector<std::shared_ptr<app::Job>>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j->id());
    return out;
}

TEST(JobRegistry, AnOwnersJobsComeNewestFirstAndOnlyTheirs) {
    app::JobRegistry r;
    // Inserted out of their order of creation, as two requests can be.
    r.insert(job("b", "a@x", 20));
    r.insert(job("a", "a@x", 10));
    r.insert(job("other", "o@x", 30));
    r.insert(job("d", "a@x", 40));
    r.insert(job("c", "a@x", 40));  // the same time as d: the id decides
    r.insert(job("none", "", 50));
    r.insert(job("b", "a@x", 99));  // an id already there changes nothing
    struct Case {
        std::string owner;
        std::size_t limit;
        std::vector<std::string> want;
    } cases[] = {
        {"a@x", 50, {"c", "d", "b", "a"}},
        {"a@x", 2, {"c", "d"}},
        {"a@x", 0, {}},
        {"o@x", 50, {"other"}},
        {"", 50, {"none"}},
        {"nobody@x", 50, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(r.of_owner(c.owner, c.limit)), c.want) << c.owner << " " << c.limit;
    EXPECT_EQ(r.find("b")->created(), 20);
    EXPECT_EQ(r.all().size(), 6u);
}

}  // namespace
