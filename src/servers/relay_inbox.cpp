#include "servers/relay_inbox.h"

#include "servers/socket_io.h"

namespace servers {

void RelayCommand::refuse(const std::string& why) {
    if (kind == Kind::open) {
        opened.set_value(why);
        return;
    }
    // A few bytes into a socket that has sent nothing yet: never blocks.
    if (fd) send_without_waiting(fd.get(), first);
    fd.reset();
}

void RelayInbox::post(std::unique_ptr<RelayCommand> cmd) {
    {
        core::MutexLock lock(lock_);
        if (!closed_) {
            queue_.push_back(std::move(cmd));
            cmd = nullptr;
        }
    }
    if (cmd) return cmd->refuse("SSH 连接已断开");
    wake_.notify();
}

std::deque<std::unique_ptr<RelayCommand>> RelayInbox::take() {
    std::deque<std::unique_ptr<RelayCommand>> batch;
    core::MutexLock lock(lock_);
    batch.swap(queue_);
    return batch;
}

void RelayInbox::close(const std::string& why) {
    std::deque<std::unique_ptr<RelayCommand>> left;
    {
        core::MutexLock lock(lock_);
        closed_ = true;
        left.swap(queue_);
    }
    for (auto& cmd : left) cmd->refuse(why);
}

}  // namespace servers
