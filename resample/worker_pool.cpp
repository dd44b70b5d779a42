/*
 * Worker threads sleep on one queue of task copies, and a caller of Run queues copies, runs the
 * task itself, then waits for the copies already taken. One mutex guards the queue, the stop flag
 * and each batch's running count, but it is released while a task runs.
 */
#include "resample/worker_pool.h"

#include <algorithm>
#include <system_error>

namespace velmaro::resampling {

WorkerPool& WorkerPool::Shared() {
    // hardware_concurrency may return 0, which counts as one core and gives no workers; 8 cores
    // give 7.
    static WorkerPool pool(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) - 1);
    return pool;
}

WorkerPool::WorkerPool(int workers) {
    threads_.reserve(static_cast<std::size_t>(std::max(workers, 0)));
    for (int i = 0; i < workers; ++i) {
        try {
            threads_.emplace_back([this] { WorkerLoop(); });
        } catch (const std::system_error&) {
            break;  // fewer workers: the callers do more themselves
        }
    }
}

WorkerPool::~WorkerPool() {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkerPool::WorkerLoop() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
        // Testing the queue rather than stopping_ lets items still queued at shutdown run first.
        if (queue_.empty()) return;  // stopping
        const Item item = queue_.front();
        queue_.pop_front();
        // Counted under the same lock as the removal, so Run finds an item either queued or
        // running.
        ++item.batch->running;
        guard.unlock();
        (*item.task)();
        guard.lock();
        // Notified with the lock held: the batch lives on Run's stack and could otherwise vanish
        // before the call.
        if (--item.batch->running == 0) item.batch->finished.notify_all();
    }
}

void WorkerPool::Run(int helpers, const std::function<void()>& task) {
    helpers = std::min(helpers, Workers());
    if (helpers <= 0) {
        task();
        return;
    }
    Batch batch;
    {
        const std::lock_guard<std::mutex> guard(lock_);
        for (int i = 0; i < helpers; ++i) queue_.push_back({&task, &batch});
    }
    if (helpers == 1)
        wake_.notify_one();
    else
        wake_.notify_all();
    task();
    std::unique_lock<std::mutex> guard(lock_);
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [&](const Item& it) { return it.batch == &batch; }),
                 queue_.end());
    batch.finished.wait(guard, [&] { return batch.running == 0; });
}

}  // namespace velmaro::resampling
