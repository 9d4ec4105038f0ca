#include "mcp/pool.h"

#include <algorithm>

namespace korvel::mcp {

QueryPool::QueryPool(std::size_t running, std::size_t waiting) : waiting_(waiting) {
    running = std::max<std::size_t>(1, running);
    workers_.reserve(running);
    for (std::size_t i = 0; i < running; ++i) workers_.emplace_back([this] { work(); });
}

QueryPool::~QueryPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& worker : workers_) worker.join();
}

bool QueryPool::post(CancelFlag cancel, std::function<void()> run, std::function<void()> drop) {
    std::vector<Job> dropped;
    bool room = false;
    {
        std::lock_guard lock(mutex_);
        // Cancelled jobs leave the line now, so they take no one's place.
        for (auto it = line_.begin(); it != line_.end();) {
            if (it->cancel->load()) {
                dropped.push_back(std::move(*it));
                it = line_.erase(it);
            } else {
                ++it;
            }
        }
        room = busy_ + line_.size() < workers_.size() + waiting_;
        if (room) line_.push_back({std::move(cancel), std::move(run), std::move(drop)});
    }
    if (room) ready_.notify_one();
    for (auto& job : dropped) job.drop();
    return room;
}

void QueryPool::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !line_.empty(); });
            if (line_.empty()) return;  // stopping, and nothing left in line
            job = std::move(line_.front());
            line_.pop_front();
            ++busy_;
        }
        if (job.cancel->load())
            job.drop();
        else
            job.run();
        std::lock_guard lock(mutex_);
        --busy_;
    }
}

}  // namespace korvel::mcp
