/*
 * Runs short tasks on threads that share one io_context, and blocking jobs on detached threads
 * that take them from a locked queue. The pool's counters, queue and stop flag are guarded by its
 * mutex, which is released while a job runs.
 */
#include "platform/runtime.hpp"

#include <asio/post.hpp>

namespace orvela::platform {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    // Queued jobs still run before the threads end, so destruction lasts as long as they do.
    all_done_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ > 0) {
        wake_.notify_one();
        return;
    }
    if (threads_ < max_threads_) {
        ++threads_;
        std::thread(&BlockingPool::worker, this).detach();
    }
}

void BlockingPool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (jobs_.empty() && !stopping_) {
            ++idle_;
            // False means the time ran out with no job and no stop request.
            bool woke = wake_.wait_for(lock, keep_alive_,
                                       [this] { return !jobs_.empty() || stopping_; });
            --idle_;
            if (!woke) break;  // idle for too long
        }
        if (jobs_.empty()) break;  // stopping with nothing left
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // release captures outside the lock
        lock.lock();
    }
    // Notifying under the lock keeps the destructor from destroying the condition variable during
    // the call.
    if (--threads_ == 0) all_done_.notify_all();
}

Runtime::Runtime(std::size_t workers) : guard_(asio::make_work_guard(io_)) {
    if (workers == 0) {
        workers = std::thread::hardware_concurrency();
        if (workers < 2) workers = 2;
    }
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    guard_.reset();
    // Tasks not yet started are dropped. The pool is destroyed after this body but before io_, so
    // its last jobs can still refer to the context.
    io_.stop();
    for (auto& t : workers_) t.join();
}

void Runtime::spawn(std::function<void()> task) { asio::post(io_, std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> job) { blocking_.post(std::move(job)); }

}  // namespace orvela::platform
