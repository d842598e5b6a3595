#pragma once
#include "platform/thread/CpuPause.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace tarnix {

// A reader/writer mutex that lets a waiting writer in before new readers:
// many readers that come one after the other never keep the one writer
// waiting longer than its first look for the lock (kWriterLook). (std::shared_mutex lets readers in while a writer waits, which
// starves a writer among busy readers.) Meets the standard's SharedMutex
// requirements; wrap it in AnnotatedMutex (Mutex.h) for the analysis.
//
// It counts its writer's holds, the count odd while one lasts: a reader that
// keeps a copy of what it read under the lock can tell, without taking it,
// whether a writer has been in since (the count of a sequence lock).
class WriterFirstSharedMutex {
public:
    WriterFirstSharedMutex() {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        const int failed = pthread_rwlock_init(&lock_, &attributes);
        pthread_rwlockattr_destroy(&attributes);
        if (failed) throw std::system_error(failed, std::generic_category(), "pthread_rwlock_init");
    }
    ~WriterFirstSharedMutex() { pthread_rwlock_destroy(&lock_); }
    WriterFirstSharedMutex(const WriterFirstSharedMutex&) = delete;
    WriterFirstSharedMutex& operator=(const WriterFirstSharedMutex&) = delete;

    void lock() {
        letWaitingReadersIn();
        if (try_lock_until(std::chrono::steady_clock::now() + kWriterLook)) return;
        check(pthread_rwlock_wrlock(&lock_));
        beginWrite();
    }
    bool try_lock() {
        if (pthread_rwlock_trywrlock(&lock_) != 0) return false;
        beginWrite();
        return true;
    }
    // Tries again without sleeping until `end`.
    bool try_lock_until(std::chrono::steady_clock::time_point end) {
        if (!platform::spinUntil([this] { return pthread_rwlock_trywrlock(&lock_) == 0; }, end, kPausesPerWriterTry))
            return false;
        beginWrite();
        return true;
    }
    void unlock() {
        // Even again before a reader can take the lock. Ordered with the
        // look at waiting_ below as a waiting reader's count is with its look
        // at this one (lock_shared): one of the two sees the other, so a
        // reader that goes to sleep is woken.
        writes_.fetch_add(1, std::memory_order_seq_cst);
        pthread_rwlock_unlock(&lock_);
        if (waiting_.load(std::memory_order_seq_cst) != 0) {
            std::lock_guard<std::mutex> lock(sleepMutex_);
            released_.notify_all();
        }
    }
    // Odd while the writer holds the lock; each hold adds two. Any thread.
    uint64_t writeCount() const { return writes_.load(std::memory_order_acquire); }
    // Not by sleeping in the lock: a reader asleep there is handed the lock
    // as the writer lets go, before it runs, and on a busy machine it waits
    // for a CPU holding it while the writer's next hold waits for it (the
    // device thread of an instrument read by 25 sessions waited half of its
    // time so). A reader that finds the lock taken holds nothing while it
    // waits; the writer wakes it as it lets go, and lets it in before its
    // next hold if it runs within kLetInFor (letWaitingReadersIn).
    void lock_shared() {
        if (try_lock_shared()) return;
        waiting_.fetch_add(1, std::memory_order_seq_cst);
        std::unique_lock<std::mutex> lock(sleepMutex_);
        for (;;) {
            const uint64_t seen = writes_.load(std::memory_order_seq_cst);
            if (try_lock_shared()) break;
            released_.wait(lock, [&] { return writes_.load(std::memory_order_seq_cst) != seen; });
        }
        waiting_.fetch_sub(1, std::memory_order_relaxed);
    }
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
    // Tries again without sleeping until `limit` has passed: for a reader that
    // would rather spend a few microseconds than a wake-up, while the writer's
    // holds are that short.
    template <class Rep, class Period>
    bool try_lock_shared_for(const std::chrono::duration<Rep, Period>& limit) {
        return platform::spinFor([this] { return try_lock_shared(); }, limit, kPausesPerTry);
    }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    static constexpr int kPausesPerTry = 32;
    // A writer that sleeps in the lock while readers hold it is woken as the
    // last one leaves, and on a busy machine then waits for a CPU (a wake-up
    // there may wait a scheduler's slice): it looks for the lock a moment
    // first, as a reader does. Readers that come meanwhile still get in; the
    // ones after the look wait for the writer. (With 25 clients reading an
    // instrument, the median of a set beside them halved.)
    static constexpr std::chrono::microseconds kWriterLook{20};
    static constexpr int kPausesPerWriterTry = 8;
    // What a woken reader takes to run on a CPU that is free.
    static constexpr std::chrono::microseconds kLetInFor{50};
    void letWaitingReadersIn() {
        platform::spinFor([this] { return waiting_.load(std::memory_order_relaxed) == 0; }, kLetInFor);
    }
    // Odd before the writer changes anything a reader could copy: the
    // acquire half keeps the writer's changes behind it (one locked
    // instruction on x86, as a relaxed add is).
    void beginWrite() { writes_.fetch_add(1, std::memory_order_acq_rel); }
    static void check(int failed) {
        if (failed) throw std::system_error(failed, std::generic_category(), "pthread_rwlock");
    }

    pthread_rwlock_t lock_;
    // Readers that wait for the lock, and how they are woken.
    std::atomic<int> waiting_{0};
    std::mutex sleepMutex_;
    std::condition_variable released_;
    std::atomic<uint64_t> writes_{0};
};

}  // namespace tarnix
