// The resampler's worker threads: one per core beyond the caller's own,
// started on first use and kept for the life of the program.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmaro::resampling {

class WorkerPool {
public:
    // The pool shared by every caller; created on the first call.
    static WorkerPool& Shared();

    explicit WorkerPool(int workers);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int Workers() const { return static_cast<int>(threads_.size()); }

    // Runs `task` on the calling thread and on up to `helpers` workers at
    // once; returns when every copy that started has returned. Copies that
    // no worker has picked up by the time the caller's own copy returns are
    // withdrawn, so a busy pool (several callers at once) never delays a
    // caller beyond its own work: the task must therefore be written to be
    // complete whichever copies run, e.g. by taking units of work from a
    // shared counter. `task` must not throw.
    void Run(int helpers, const std::function<void()>& task);

private:
    struct Batch {
        int running = 0;
        std::condition_variable finished;
    };
    struct Item {
        const std::function<void()>* task;
        Batch* batch;
    };
    void WorkerLoop();

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Item> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace velmaro::resampling
