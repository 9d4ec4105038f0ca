// The bounded pool that runs the calls which reach an engine: at most
// `running` at once, at most `waiting` more in line, and none beyond that, so
// that a flood of queries gets a clear refusal instead of an ever longer wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::mcp {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class QueryPool {
public:
    QueryPool(std::size_t running, std::size_t waiting);
    // Runs or drops what is in line, then joins the workers.
    ~QueryPool();
    QueryPool(const QueryPool&) = delete;
    QueryPool& operator=(const QueryPool&) = delete;

    // Puts `run` in line, or refuses (false) when the line is full. A job
    // whose flag is set before a worker takes it is not run: `drop` is
    // called instead (on a worker, or here when it makes room).
    bool post(CancelFlag cancel, std::function<void()> run, std::function<void()> drop);

    std::size_t running() const { return workers_.size(); }
    std::size_t waiting() const { return waiting_; }

private:
    struct Job {
        CancelFlag cancel;
        std::function<void()> run;
        std::function<void()> drop;
    };
    void work();

    const std::size_t waiting_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> line_;
    std::size_t busy_ = 0;  // workers running a job
    bool stopping_ = false;
    std::vector<std::thread> workers_;  // last: started once the members above exist
};

}  // namespace korvel::mcp
