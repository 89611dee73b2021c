// Lanes with real threads: jobs waiting for a slot in order, a waiting job
// that notices its cancel flag within the lane's half-second wake-up, one
// flagged as it reaches a free slot, the local lane apart from the cloud
// lane; and the launcher that runs each job in its lane on a thread of its
// own.
#include "app/jobs/lane.h"
#include "app/jobs/job_launcher.h"
#include "app/jobs/job_registry.h"

#include "core/clock.h"
#include "core/json.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::scaled;

// The job carries the cloud lane whichever lane a test then uses: an Entrant enters the lane it is
// given by reference, so even the jobs put into `lanes.local` further down are made here.
std::shared_ptr<app::Job> job_named(const std::string& id) {
    return std::make_shared<app::Job>(id, app::JobLane::cloud, app::JobParams{}, core::wall_now());
}

// Waits (at most `within`, scaled for this machine) until `what` holds.
bool eventually(const std::function<bool()>& what, std::chrono::milliseconds within = 5s) {
    // The limit is scaled here, so callers pass the plain time; one who scaled it first would have
    // it scaled twice.
    const auto until = Clock::now() + testing_support::scaled(within);
    while (Clock::now() < until) {
        if (what()) return true;
        std::this_thread::sleep_for(1ms);
    }
    // One last look after the deadline, so that a condition that came true during the final sleep
    // still counts.
    return what();
}

// One job's thread in a lane: it enters, and stays until told to leave.
class Entrant {
public:
    // The thread is started in the body, once the mutex, the flags and the rest have been
    // initialised, because it uses them at once. It captures `this`, so an Entrant must stay where
    // it was built; the tests that need several keep them behind unique_ptr for that reason.
    Entrant(app::Lane& lane, std::shared_ptr<app::Job> job) : lane_(lane), job_(std::move(job)) {
        thread_ = std::thread([this] {
            try {
                // Called without holding `lock_`, since it can block for as long as the lane is
                // full. With the lock held, entered(), settled() and leave() would block along
                // with it.
                lane_.enter(*job_);
            } catch (const app::JobCancelled& e) {
                std::lock_guard lock(lock_);
                cancelled_ = true;
                cancel_text_ = e.what();
                changed_.notify_all();
                return;
            }
            std::unique_lock lock(lock_);
            entered_ = true;
            entered_at_ = Clock::now();
            changed_.notify_all();
            // The wait gives up `lock_`, so the test can read the state while the job sits in its
            // slot. A leave() that came before the job entered is not lost, as the predicate finds
            // the flag already set. `entered_` is not cleared afterwards: it means the job got in
            // at some time, not that it is in now.
            changed_.wait(lock, [this] { return told_to_leave_; });
            lane_.leave(*job_);
        });
    }
    // Both ways out are opened before the join: the cancel flag frees a job that is still waiting,
    // and leave() frees one that has entered or gets in despite the flag. With only one of them
    // the join could block for good. The thread uses `lane_` until it ends, so the lane has to be
    // declared before its Entrants.
    ~Entrant() {
        job_->request_cancel();  // one still waiting goes within the lane's wake-up
        leave();
        thread_.join();
    }

    app::Job& job() { return *job_; }
    // Places count from 1 at the head of the waiting list; 0 means the job is not waiting, be it
    // running, cancelled or not yet arrived.
    int position() const { return lane_.position(job_->id()); }
    bool entered() const {
        std::lock_guard lock(lock_);
        return entered_;
    }
    bool cancelled() const {
        std::lock_guard lock(lock_);
        return cancelled_;
    }
    std::string cancel_text() const {
        std::lock_guard lock(lock_);
        return cancel_text_;
    }
    Clock::time_point entered_at() const {
        std::lock_guard lock(lock_);
        return entered_at_;
    }
    // Whether it entered or was cancelled within `within`.
    bool settled(std::chrono::milliseconds within) {
        // The time is taken as it is, unlike in eventually(), so callers scale it themselves when
        // they expect an outcome. True covers both outcomes, which is why the tests go on to ask
        // entered() or cancelled().
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, within, [this] { return entered_ || cancelled_; });
    }
    // This only tells the job's thread to go. The slot is given back by that thread a little
    // later, so a test must wait for the effect on the lane instead of reading it straight after
    // the call.
    void leave() {
        std::lock_guard lock(lock_);
        told_to_leave_ = true;
        changed_.notify_all();
    }

private:
    app::Lane& lane_;
    std::shared_ptr<app::Job> job_;
    mutable std::mutex lock_;          // guards the members below
    std::condition_variable changed_;  // entered, cancelled or told to leave
    bool entered_ = false;
    bool cancelled_ = false;
    bool told_to_leave_ = false;
    std::string cancel_text_;
    Clock::time_point entered_at_{};
    std::thread thread_;
};

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

TEST(Lane, FourSlotsFiveJobsTheFifthWaitsAndEntersWhenOneLeaves) {
    app::Lane lane(app::JobLane::cloud, 4);
    std::vector<std::unique_ptr<Entrant>> first;
    for (int i = 0; i < 4; ++i) first.push_back(std::make_unique<Entrant>(lane, job_named("job" + std::to_string(i))));
    ASSERT_TRUE(eventually([&] {
        for (auto& e : first)
            if (!e->entered()) return false;
        return true;
    }));
    // Started only once the four are known to be in, or its thread could win a slot and one of
    // them would be left waiting.
    Entrant fifth(lane, job_named("job4"));
    ASSERT_TRUE(eventually([&] { return fifth.position() == 1; }));
    EXPECT_FALSE(fifth.settled(100ms)) << "no slot is free";
    EXPECT_EQ(fifth.position(), 1);
    // It has just begun its half-second wait: leaving must wake it, or it
    // would only notice the free slot at the end of that wait.
    auto left = Clock::now();
    first[2]->leave();
    ASSERT_TRUE(fifth.settled(scaled(2s)));
    EXPECT_TRUE(fifth.entered());
    // The fifth had spent about 0.1 s of its half-second wait in the check above, so its own timer
    // would wake it some 0.4 s after the leave. A limit of 0.25 s tells the two apart.
    EXPECT_LT(seconds_between(left, fifth.entered_at()), 0.25) << "woken by the leave, not by its timer";
    EXPECT_EQ(fifth.position(), 0);
}

TEST(Lane, JobsEnterInTheOrderTheyArrived) {
    app::Lane lane(app::JobLane::cloud, 1);
    Entrant holder(lane, job_named("holder"));
    ASSERT_TRUE(holder.settled(scaled(2s)));
    std::vector<std::unique_ptr<Entrant>> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(std::make_unique<Entrant>(lane, job_named("w" + std::to_string(i))));
        // Each thread must be seen in the list before the next is started; otherwise the threads
        // would race to the lane and the order of arrival would be unknown.
        ASSERT_TRUE(eventually([&] { return waiting.back()->position() == i + 1; }));
    }
    holder.leave();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(waiting[i]->settled(scaled(2s))) << i;
        EXPECT_TRUE(waiting[i]->entered()) << i;
        // Checked while job i still holds the only slot, so nobody else can move. With i = 1 in,
        // job 2 must be at place 1 and job 3 at place 2.
        for (int j = i + 1; j < 4; ++j) {
            EXPECT_FALSE(waiting[j]->entered()) << j << " overtook " << i;
            EXPECT_EQ(waiting[j]->position(), j - i) << "moved up by one";
        }
        waiting[i]->leave();
    }
}

TEST(Lane, AWaitingJobNoticesItsCancelFlagWithinHalfASecond) {
    app::Lane lane(app::JobLane::cloud, 1);
    Entrant holder(lane, job_named("holder"));
    ASSERT_TRUE(holder.settled(scaled(2s)));
    Entrant a(lane, job_named("a"));
    ASSERT_TRUE(eventually([&] { return a.position() == 1; }));
    Entrant b(lane, job_named("b"));
    ASSERT_TRUE(eventually([&] { return b.position() == 2; }));
    Entrant c(lane, job_named("c"));
    ASSERT_TRUE(eventually([&] { return c.position() == 3; }));
    auto asked = Clock::now();
    ASSERT_TRUE(b.job().request_cancel());  // cancelling does not notify the lane
    ASSERT_TRUE(b.settled(scaled(2s)));
    EXPECT_TRUE(b.cancelled());
    EXPECT_EQ(b.cancel_text(), "") << "a lane's JobCancelled carries no text";
    // One wake-up of at most 0.5 s plus 0.3 s for the thread to run and report.
    EXPECT_LT(seconds_between(asked, Clock::now()), 0.8) << "the wait wakes every 0.5 s";
    EXPECT_EQ(b.position(), 0);
    EXPECT_EQ(a.position(), 1) << "the one before it keeps its place";
    EXPECT_EQ(c.position(), 2) << "the one behind it moves up";
    EXPECT_FALSE(a.entered());
    EXPECT_FALSE(c.entered());
    holder.leave();
    ASSERT_TRUE(a.settled(scaled(2s)));
    EXPECT_TRUE(a.entered());
    EXPECT_EQ(c.position(), 1);
}

TEST(Lane, AFlaggedJobThatNeedNotWaitEntersAnyway) {
    struct Case {
        int slots;
        int already_running;
        const char* why;
    };
    const Case cases[] = {
        {1, 0, "an idle lane"},
        {4, 3, "the last free slot"},
    };
    for (const auto& c : cases) {
        app::Lane lane(app::JobLane::cloud, c.slots);
        std::vector<std::unique_ptr<Entrant>> running;
        for (int i = 0; i < c.already_running; ++i) {
            running.push_back(std::make_unique<Entrant>(lane, job_named("r" + std::to_string(i))));
            // Waiting for each one makes sure the slots are really taken: in the second case 3 of
            // 4 are in use when the flagged job arrives, which leaves it exactly one.
            ASSERT_TRUE(running.back()->settled(scaled(2s)));
        }
        auto flagged = job_named("flagged");
        flagged->request_cancel();
        Entrant e(lane, flagged);
        ASSERT_TRUE(e.settled(scaled(2s))) << c.why;
        EXPECT_TRUE(e.entered()) << c.why << ": the flag is looked at only while a job must wait";
    }
}

TEST(Lane, WakeAllLetsCancelledWaitersGoAtOnce) {
    app::Lane lane(app::JobLane::cloud, 1);
    Entrant holder(lane, job_named("holder"));
    ASSERT_TRUE(holder.settled(scaled(2s)));
    Entrant a(lane, job_named("a")), b(lane, job_named("b"));
    // The two threads start together and may arrive in either order, so this asks only that both
    // have a place, not which.
    ASSERT_TRUE(eventually([&] { return a.position() && b.position(); }));
    a.job().request_cancel();
    b.job().request_cancel();
    auto woken = Clock::now();
    // Both flags are set before this call. A waiter woken with its flag still unset would find the
    // lane full and go back to waiting, and only its timer would then show it the flag.
    lane.wake_all();
    ASSERT_TRUE(a.settled(scaled(2s)));
    ASSERT_TRUE(b.settled(scaled(2s)));
    EXPECT_TRUE(a.cancelled());
    EXPECT_TRUE(b.cancelled());
    EXPECT_LT(seconds_between(woken, Clock::now()), 0.25) << "woken, not timed out";
}

// The waiting list of an admission as one text: "a B c" for a, B, c.
std::string waiting_of(const app::LaneAdmission& a, const std::vector<std::string>& ids) {
    // Sorting the pairs orders the ids by place. An id at place 0 is not waiting and is left out,
    // so the running "R" does not show up in the text.
    std::vector<std::pair<int, std::string>> placed;
    for (const auto& id : ids)
        if (int p = a.position(id)) placed.emplace_back(p, id);
    std::sort(placed.begin(), placed.end());
    std::string out;
    for (const auto& [p, id] : placed) out += (out.empty() ? "" : " ") + id;
    return out;
}

// Upper-case ids are the mover's account, lower-case another's; "R" is
// running. Each case starts from its own list.
TEST(LaneAdmission, AMoveReordersOnlyTheOwnersJobsAmongTheirPlaces) {
    using app::QueueMove;
    struct Case {
        const char* before;
        const char* mover;
        QueueMove to;
        const char* after;
        int place;  // the answer: the mover's new place, 0 when not waiting
    };
    const Case cases[] = {
        {"a B c D e F", "F", QueueMove::first, "a F c B e D", 2},
        {"a B c D e F", "D", QueueMove::first, "a D c B e F", 2},
        {"a B c D e F", "B", QueueMove::first, "a B c D e F", 2},  // already the first of its own
        {"a B c D e F", "F", QueueMove::up, "a B c F e D", 4},
        {"a B c D e F", "B", QueueMove::up, "a B c D e F", 2},  // top edge
        {"a B c D e F", "B", QueueMove::down, "a D c B e F", 4},
        {"a B c D e F", "F", QueueMove::down, "a B c D e F", 6},  // bottom edge
        {"B D a F", "F", QueueMove::first, "F B a D", 1},
        {"B D a F", "D", QueueMove::down, "B F a D", 4},
        {"a B c", "B", QueueMove::first, "a B c", 2},  // the only own job
        {"a B c", "B", QueueMove::up, "a B c", 2},
        {"a B c", "B", QueueMove::down, "a B c", 2},
        {"a B c D", "R", QueueMove::first, "a B c D", 0},  // started meanwhile: not waiting
        {"a B c D", "x", QueueMove::down, "a B c D", 0},   // unknown
        {"a B c D", "c", QueueMove::first, "c B a D", 1},  // c's own move, with B, D as another's
    };
    for (const auto& c : cases) {
        // The admission is driven directly, without threads or waiting: arrive() puts an id in the
        // list and admit() gives it the slot. With one slot taken by "R", the ids that arrive
        // after it stay in the list.
        app::LaneAdmission a(1);
        std::vector<std::string> ids;
        a.arrive("R");
        a.admit("R");
        std::string list = c.before;
        // Ids are single letters with one space between them, so every second character is an id:
        // "a B c" gives positions 0, 2 and 4.
        for (std::size_t at = 0; at < list.size(); at += 2) {
            ids.push_back(list.substr(at, 1));
            a.arrive(ids.back());
        }
        ids.push_back("R");
        std::unordered_set<std::string> own;
        const auto upper = [](const std::string& id) { return std::isupper(static_cast<unsigned char>(id[0])) != 0; };
        // The set names the account's other jobs, without the mover. For "a B c D e F" and mover F
        // it holds B, D and the running R, which has no place to give. The account's places are 2,
        // 4 and 6; moving F first puts F at 2, B at 4 and D at 6, so the list reads "a F c B e D"
        // and the answer is 2.
        for (const auto& id : ids)
            if (id != c.mover && upper(id) == upper(c.mover)) own.insert(id);
        const std::string why = std::string(c.before) + ", " + c.mover + " " + std::to_string(int(c.to));
        EXPECT_EQ(a.move(c.mover, c.to, own), c.place) << why;
        EXPECT_EQ(waiting_of(a, ids), c.after) << why;
        // A move touches only the waiting list; the slot in use stays in use, also when the mover
        // is the running job itself.
        EXPECT_EQ(a.running(), 1u) << why;
    }
}

TEST(LaneAdmission, MoveNamesAreFirstUpAndDownOnly) {
    EXPECT_EQ(app::queue_move_of("first"), app::QueueMove::first);
    EXPECT_EQ(app::queue_move_of("up"), app::QueueMove::up);
    EXPECT_EQ(app::queue_move_of("down"), app::QueueMove::down);
    // Names match exactly: another case, a trailing space or an empty text gives no move at all
    // instead of some default.
    for (const char* bad : {"", "First", "top", "up ", "last"}) EXPECT_EQ(app::queue_move_of(bad), std::nullopt) << bad;
}

// A job moved to the head of the waiting list is the one that takes the
// slot freed next, and the job it passed enters after it; another
// account's job between them keeps its place.
TEST(Lane, AJobMovedFirstTakesTheNextFreeSlot) {
    app::Lane lane(app::JobLane::cloud, 1);
    Entrant holder(lane, job_named("holder"));
    ASSERT_TRUE(holder.settled(scaled(2s)));
    Entrant mine1(lane, job_named("mine1"));
    ASSERT_TRUE(eventually([&] { return mine1.position() == 1; }));
    Entrant theirs(lane, job_named("theirs"));
    ASSERT_TRUE(eventually([&] { return theirs.position() == 2; }));
    Entrant mine2(lane, job_named("mine2"));
    ASSERT_TRUE(eventually([&] { return mine2.position() == 3; }));
    // The account holds places 1 and 3. mine2 takes 1, mine1 shifts to 3, and "theirs" stays at 2
    // because it is not in the set.
    EXPECT_EQ(lane.move("mine2", app::QueueMove::first, {"mine1"}), 1);
    EXPECT_EQ(mine1.position(), 3);
    EXPECT_EQ(theirs.position(), 2);
    holder.leave();
    ASSERT_TRUE(mine2.settled(scaled(2s)));
    EXPECT_TRUE(mine2.entered());
    EXPECT_FALSE(mine1.entered());
    EXPECT_FALSE(theirs.entered());
    EXPECT_EQ(lane.move("mine2", app::QueueMove::down, {"mine1"}), 0) << "a running job does not move";
    mine2.leave();
    ASSERT_TRUE(theirs.settled(scaled(2s)));
    EXPECT_TRUE(theirs.entered()) << "another account's job is never pushed back";
    EXPECT_FALSE(mine1.entered());
    theirs.leave();
    ASSERT_TRUE(mine1.settled(scaled(2s)));
    EXPECT_TRUE(mine1.entered());
}

// Moves made all the while jobs take and give back the only slot: every
// job enters once, and the other account's jobs enter in the order they
// arrived.
TEST(Lane, MovesWhileJobsEnterLoseNoJobAndKeepTheOtherAccountsOrder) {
    app::Lane lane(app::JobLane::cloud, 1);
    std::vector<std::unique_ptr<Entrant>> entrants;
    std::unordered_set<std::string> own;
    for (int i = 0; i < 10; ++i) {
        const std::string id = (i % 2 ? "theirs" : "mine") + std::to_string(i);
        // Here the set holds all five "mine" jobs, so it includes the mover as well, unlike the
        // set built in the table test above.
        if (i % 2 == 0) own.insert(id);
        entrants.push_back(std::make_unique<Entrant>(lane, job_named(id)));
        Entrant& e = *entrants.back();
        // The first job finds the slot free and may never be seen with a place, so having entered
        // counts as arrived too. The wait fixes the order of arrival that the check at the end
        // relies on.
        ASSERT_TRUE(eventually([&] { return e.position() > 0 || e.entered(); })) << id;
    }
    std::atomic<bool> stop{false};
    std::thread mover([&] {
        for (unsigned k = 0; !stop; ++k) {
            // The job goes round mine0, mine2, mine4, mine6, mine8 while the move goes round its
            // three values. As 5 and 3 share no factor, each job meets each move within 15 steps.
            // Some calls name a job that already runs or has left.
            lane.move("mine" + std::to_string(2 * (k % 5)), static_cast<app::QueueMove>(k % 3), own);
            std::this_thread::yield();
        }
    });
    std::vector<std::string> order;
    // entered() stays true after a job has left, so the jobs already dealt with are remembered
    // here. With a single slot, at most one entered job is not in this set at a time, and that is
    // the one holding the slot.
    std::set<Entrant*> gone;
    for (int n = 0; n < 10; ++n) {
        Entrant* in = nullptr;
        ASSERT_TRUE(eventually([&] {
            for (auto& e : entrants)
                if (e->entered() && !gone.contains(e.get())) in = e.get();
            return in != nullptr;
        })) << "after "
            << n << " entered";
        order.push_back(in->job().id());
        gone.insert(in);
        in->leave();
    }
    stop = true;
    mover.join();
    std::vector<std::string> theirs;
    for (const auto& id : order)
        if (!own.contains(id)) theirs.push_back(id);
    EXPECT_EQ(theirs, (std::vector<std::string>{"theirs1", "theirs3", "theirs5", "theirs7", "theirs9"}));
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), 10u);
}

TEST(Lanes, ALocalJobQueuesBehindTheLocalOneWhileTheCloudIsIdle) {
    // The argument sizes the cloud lane only; the local lane has its one slot whatever is passed.
    app::Lanes lanes(4);
    EXPECT_EQ(lanes.cloud.slots(), 4);
    EXPECT_EQ(lanes.local.slots(), 1);
    EXPECT_EQ(&lanes.of(app::JobLane::local), &lanes.local);
    EXPECT_EQ(&lanes.of(app::JobLane::cloud), &lanes.cloud);
    Entrant first(lanes.local, job_named("local1"));
    ASSERT_TRUE(first.settled(scaled(2s)));
    Entrant second(lanes.local, job_named("local2"));
    ASSERT_TRUE(eventually([&] { return second.position() == 1; }));
    EXPECT_FALSE(second.settled(200ms)) << "the cloud lane's free slots are not the local lane's";
    Entrant cloud(lanes.cloud, job_named("cloud1"));
    ASSERT_TRUE(cloud.settled(scaled(2s))) << "the cloud lane is not held up by the local one";
    EXPECT_EQ(lanes.cloud.position("local2"), 0);
    first.leave();
    ASSERT_TRUE(second.settled(scaled(2s)));
    EXPECT_TRUE(second.entered());
}

// ---- The launcher: a job thread per job, waiting in its lane ------------------

// Work that holds each job until the test lets it go.
class HeldWork {
public:
    // The returned function keeps a pointer to this object, so a HeldWork must outlive the
    // launcher that runs it. The wait lets go of `lock_`, so jobs can be held at the same time,
    // and the failure is thrown only after the release.
    app::JobLauncher::Work work() {
        return [this](app::Job& job) {
            std::unique_lock lock(lock_);
            started_.push_back(job.id());
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_.count(job.id()) > 0 || release_all_; });
            if (fail_.count(job.id())) throw std::runtime_error("the work failed");
        };
    }
    // The id is remembered, so a release made before the job starts lets it pass straight through.
    // Both sets change under one lock, so a job released to fail cannot wake and miss that it
    // should.
    void release(const std::string& id, bool fail = false) {
        std::lock_guard lock(lock_);
        released_.insert(id);
        if (fail) fail_.insert(id);
        changed_.notify_all();
    }
    void release_all() {
        std::lock_guard lock(lock_);
        release_all_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> started() const {
        std::lock_guard lock(lock_);
        return started_;
    }

private:
    mutable std::mutex lock_;          // guards the members below
    std::condition_variable changed_;  // a job started or was released
    std::vector<std::string> started_;
    std::set<std::string> released_, fail_;
    bool release_all_ = false;
};

class Launcher : public ::testing::Test {
protected:
    // Runs before the members are destroyed. The launcher's destruction waits for its job threads,
    // and a job still held by the work would keep it waiting for good.
    ~Launcher() override { held_.release_all(); }

    std::shared_ptr<app::Job> submit(app::JobParams params = {}) {
        params.title = "t";
        return launcher_->new_job(std::move(params));
    }
    int position(const app::Job& j) const { return lanes_.of(j.lane()).position(j.id()); }

    app::JobRegistry registry_;
    // One cloud slot, so a second cloud job has to wait while the first is held.
    app::Lanes lanes_{1};
    HeldWork held_;
    // Declared last and so destroyed first, while the registry, the lanes and the work its threads
    // use still exist. The last argument decides the lane: only the quality "local" makes a local
    // job.
    std::unique_ptr<app::JobLauncher> launcher_ = std::make_unique<app::JobLauncher>(
        registry_, lanes_, held_.work(), [](std::string_view q) { return q == "local"; });
};

TEST_F(Launcher, NewJobIsRegisteredQueuedAndStarted) {
    auto job = submit({.quality = "high", .email = "a@example.com", .count = 3});
    EXPECT_TRUE(std::regex_match(job->id(), std::regex("[0-9a-f]{12}"))) << job->id();
    EXPECT_EQ(registry_.find(job->id()), job);
    EXPECT_EQ(job->lane(), app::JobLane::cloud);
    EXPECT_EQ(job->total(), 3);
    EXPECT_EQ(job->title(), "t");
    ASSERT_TRUE(eventually([&] { return job->status() == app::JobStatus::running; }));
    EXPECT_TRUE(job->view(core::wall_now(), 0).contains("started"));

    struct Case {
        app::JobParams params;
        app::JobLane lane;
        int total;
    };
    const Case cases[] = {
        {{.quality = "local", .count = 2}, app::JobLane::local, 2},
        {{.quality = "low"}, app::JobLane::cloud, 1},  // no count: one image
        {{.count = 0}, app::JobLane::cloud, 1},        // a count of 0 is none
        {{.quality = ""}, app::JobLane::cloud, 1},     // no tier is a cloud tier
    };
    // The first job still holds the cloud slot, so the cloud jobs here stay in the queue. Lane and
    // total are read at once because they are settled when the job is made, not when it starts.
    for (const auto& c : cases) {
        auto j = submit(c.params);
        EXPECT_EQ(j->lane(), c.lane) << core::to_json(c.params.to_json());
        EXPECT_EQ(j->total(), c.total) << core::to_json(c.params.to_json());
    }
    EXPECT_NE(submit()->id(), submit()->id());
}

TEST_F(Launcher, AJobCancelledInItsQueueEndsWithoutStarting) {
    auto first = submit();
    ASSERT_TRUE(eventually([&] { return first->status() == app::JobStatus::running; }));
    auto second = submit();
    auto third = submit();
    // Both must be in the list before the cancel, or the later check that the third moved from
    // place 2 to 1 would prove nothing.
    ASSERT_TRUE(eventually([&] { return position(*second) == 1 && position(*third) == 2; }));
    ASSERT_TRUE(second->request_cancel());
    ASSERT_TRUE(eventually([&] { return second->status() == app::JobStatus::cancelled; }, 2s));
    auto v = second->view(core::wall_now(), 0);
    EXPECT_TRUE(v.contains("finished"));
    EXPECT_FALSE(v.contains("started"));
    auto lines = second->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, app::LineKind::warn);
    EXPECT_EQ(lines[0].text, "排队中已取消，未生成任何图片");
    EXPECT_EQ(position(*third), 1) << "moved up";
    held_.release(first->id());
    ASSERT_TRUE(eventually([&] { return third->status() == app::JobStatus::running; }));
    EXPECT_EQ(held_.started(), (std::vector<std::string>{first->id(), third->id()})) << "the cancelled job never ran";
}

TEST_F(Launcher, TheSlotIsGivenBackAndALateCancelSettledAfterTheWork) {
    auto first = submit();
    ASSERT_TRUE(eventually([&] { return first->status() == app::JobStatus::running; }));
    auto second = submit();
    ASSERT_TRUE(eventually([&] { return position(*second) == 1; }));
    // The work of the first ends in error after its cancel flag was set.
    first->request_cancel();
    // The test plays the part of the work here, setting the error and its status while the work is
    // still held. The cancel flag must win once the work returns: the status becomes cancelled and
    // the error is cleared.
    first->set_error(std::string("出错了"));
    first->set_status(app::JobStatus::error);
    held_.release(first->id());
    ASSERT_TRUE(eventually([&] { return second->status() == app::JobStatus::running; }));
    // Read without waiting, unlike the failed job below: the first job must be settled by the time
    // the second is running.
    EXPECT_EQ(first->status(), app::JobStatus::cancelled);
    EXPECT_TRUE(first->view(core::wall_now(), 0).at("error").is_null());
    // Work that fails all the same still gives its slot back.
    auto third = submit();
    ASSERT_TRUE(eventually([&] { return position(*third) == 1; }));
    // Capturing starts before the release, so the message cannot slip out ahead of it, and is read
    // once the third job has the slot.
    testing::internal::CaptureStderr();
    held_.release(second->id(), true);
    ASSERT_TRUE(eventually([&] { return third->status() == app::JobStatus::running; }));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("the work failed"), std::string::npos) << out;
    // ... and the job ends in error instead of showing "running" for good.
    ASSERT_TRUE(eventually([&] { return second->status() == app::JobStatus::error; })) << second->status();
    auto v = second->view(core::wall_now(), 0);
    EXPECT_EQ(v.at("error"), "the work failed");
    EXPECT_TRUE(v.contains("finished"));
}

// Jobs submitted back to back: each takes its place in the queue as it is
// submitted, not when its thread first runs, so none overtakes an earlier one.
TEST_F(Launcher, JobsWaitInTheOrderTheyWereSubmitted) {
    auto first = submit();
    ASSERT_TRUE(eventually([&] { return first->status() == app::JobStatus::running; }));
    std::vector<std::shared_ptr<app::Job>> queued;
    for (int i = 0; i < 40; ++i) {
        queued.push_back(submit());
        // Checked without eventually(): the place must be taken inside new_job(), before it
        // returns. If the job's own thread took it, the value here would depend on when that
        // thread first ran.
        EXPECT_EQ(position(*queued.back()), i + 1) << "in its place as soon as it is submitted";
    }
    for (std::size_t i = 0; i < queued.size(); ++i) {
        // Each round ends the job that holds the slot: the first job in round 0, then queued[0] in
        // round 1, queued[1] in round 2 and so on. The job of the round is the only one that may
        // start.
        held_.release(i == 0 ? first->id() : queued[i - 1]->id());
        ASSERT_TRUE(eventually([&] { return queued[i]->status() == app::JobStatus::running; })) << i;
        for (std::size_t j = i + 1; j < queued.size(); ++j)
            ASSERT_EQ(queued[j]->status(), app::JobStatus::queued) << j << " overtook " << i;
    }
    std::vector<std::string> order{first->id()};
    for (const auto& j : queued) order.push_back(j->id());
    EXPECT_EQ(held_.started(), order);
}

TEST_F(Launcher, GoingAwayCancelsTheWaitingJobsAndWaitsForEveryThread) {
    auto running = submit();
    ASSERT_TRUE(eventually([&] { return running->status() == app::JobStatus::running; }));
    std::vector<std::shared_ptr<app::Job>> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(submit());
    ASSERT_TRUE(eventually([&] { return position(*waiting.back()) == 3; }));
    // The reset below blocks this thread until the held job ends, so the release has to come from
    // another one. The pause is there to let the reset begin first, so that the running job gets
    // its flag while still at work.
    std::thread release([&] {
        std::this_thread::sleep_for(100ms);
        held_.release(running->id());
    });
    launcher_.reset();  // returns once every job thread has ended
    release.join();
    EXPECT_EQ(running->status(), app::JobStatus::cancelled) << "its flag was set as the launcher went";
    for (const auto& j : waiting) {
        EXPECT_EQ(j->status(), app::JobStatus::cancelled);
        EXPECT_FALSE(j->view(core::wall_now(), 0).contains("started"));
    }
    // Although the running job gave its slot back during the shutdown, none of the waiting jobs
    // used it to reach the work.
    EXPECT_EQ(held_.started(), std::vector<std::string>{running->id()});
}

}  // namespace
