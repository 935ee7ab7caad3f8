// The async runtime: a few worker threads for short tasks and an elastic pool of
// blocking threads for work that waits on disks or networks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace orvela::platform {

// A pool that starts a new thread whenever every thread is busy (up to a cap),
// and lets idle threads end after a while. Jobs never wait behind a long job
// unless the cap is reached.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads = 512,
                          std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void post(std::function<void()> job);

private:
    void worker();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable all_done_;
    std::deque<std::function<void()>> jobs_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    const std::size_t max_threads_;
    const std::chrono::milliseconds keep_alive_;
};

class Runtime {
public:
    explicit Runtime(std::size_t workers = 0);  // 0: one per core, at least 2
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // A short task on a worker thread.
    void spawn(std::function<void()> task);
    // A job that may block, on the blocking pool.
    void spawn_blocking(std::function<void()> job);

    asio::io_context& io() { return io_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> workers_;
    BlockingPool blocking_;
};

}  // namespace orvela::platform
