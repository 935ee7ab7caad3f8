// Small synchronisation records of the shared state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace orvela::core {

// A value behind its own mutex: the only way to reach it is lock().
template <class T>
class Guarded {
public:
    class Locked {
    public:
        Locked(std::mutex& m, T& v) : lock_(m), value_(v) {}
        T& operator*() { return value_; }
        T* operator->() { return &value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T& value_;
    };

    Guarded() = default;
    template <class... Args>
    explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

    Locked lock() { return Locked(mutex_, value_); }

private:
    std::mutex mutex_;
    T value_{};
};

// A wake-up signal for one waiter. A notification given while nobody waits is
// stored (at most one), so the next wait returns at once.
class Notify {
public:
    void notify_one() {
        {
            std::lock_guard lock(mutex_);
            pending_ = true;
        }
        cv_.notify_one();
    }

    // Waits until notified or until the time is up. True when woken by a
    // notification (the stored one included).
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        bool woken = cv_.wait_for(lock, timeout, [this] { return pending_; });
        pending_ = false;
        return woken;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool pending_ = false;
};

}  // namespace orvela::core
