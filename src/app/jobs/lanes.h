// The two lanes jobs wait in (`LANES`): "cloud" with CLOUD_CONCURRENCY slots
// and "local" with one. A job thread waits for its turn on its lane.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace app {

class Lane {
public:
    Lane(std::string name, int slots) : name_(std::move(name)), slots_(slots) {}
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    const std::string& name() const { return name_; }
    int slots() const { return slots_; }

private:
    const std::string name_;
    const int slots_;
    std::mutex lock_;               // guards waiting_ and running_
    std::condition_variable turn_;  // signalled when a slot frees or the queue moves
    std::deque<std::string> waiting_;
    int running_ = 0;
};

struct Lanes {
    explicit Lanes(int cloud_slots) : cloud("cloud", cloud_slots), local("local", 1) {}
    Lane cloud;
    Lane local;
};

}  // namespace app
