#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tarnix {

// Turns at a lock that one thread takes back to back: the dispatcher holds
// the subscription mutex for each of its passes and, while streams flow,
// takes it again at once. A thread woken for the mutex as it is let go comes
// too late nearly every time, so a subscribe, an unsubscribe or a session
// leaving could wait for hundreds of milliseconds. Whoever waits for the lock
// says so (Waiter); the thread that retakes it gives way after letting go of
// it, until the waiters are in.
class LockTurns {
public:
    // One thread waiting for the lock, from before it asks for it until it has
    // it (`in`) or gave up (destruction).
    class Waiter {
    public:
        explicit Waiter(LockTurns& turns) : turns_(turns) { turns_.waiting_.fetch_add(1, std::memory_order_seq_cst); }
        ~Waiter() { in(); }
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;
        void in() {
            if (!in_) turns_.arrived();
            in_ = true;
        }

    private:
        LockTurns& turns_;
        bool in_ = false;
    };

    bool waiting() const { return waiting_.load(std::memory_order_seq_cst) != 0; }
    // The thread that retakes the lock, holding it not: waits until every
    // thread that waits for it now is in, at most until `deadline`.
    void giveWay(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_until(lock, deadline, [this] { return !waiting(); });
    }

private:
    void arrived() {
        if (waiting_.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
        std::lock_guard<std::mutex> lock(mutex_);
        arrived_.notify_all();
    }

    std::atomic<uint32_t> waiting_{0};
    std::mutex mutex_;
    std::condition_variable arrived_;
};

}  // namespace tarnix
