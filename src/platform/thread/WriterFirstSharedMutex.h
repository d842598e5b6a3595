#pragma once
#include "platform/thread/CpuPause.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <system_error>

namespace tarnix {

// A reader/writer mutex that lets a waiting writer in before new readers:
// many readers that come one after the other never keep the one writer
// waiting. (std::shared_mutex lets readers in while a writer waits, which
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
        check(pthread_rwlock_wrlock(&lock_));
        beginWrite();
    }
    bool try_lock() {
        if (pthread_rwlock_trywrlock(&lock_) != 0) return false;
        beginWrite();
        return true;
    }
    void unlock() {
        // Even again before a reader can take the lock.
        writes_.fetch_add(1, std::memory_order_release);
        pthread_rwlock_unlock(&lock_);
    }
    // Odd while the writer holds the lock; each hold adds two. Any thread.
    uint64_t writeCount() const { return writes_.load(std::memory_order_acquire); }
    void lock_shared() { check(pthread_rwlock_rdlock(&lock_)); }
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
    // Tries again without sleeping until `limit` has passed: for a reader that
    // would rather spend a few microseconds than a wake-up, while the writer's
    // holds are that short.
    template <class Rep, class Period>
    bool try_lock_shared_for(const std::chrono::duration<Rep, Period>& limit) {
        if (try_lock_shared()) return true;
        const auto end = std::chrono::steady_clock::now() + limit;
        do {
            for (int i = 0; i < kPausesPerTry; ++i) platform::cpuPause();
            if (try_lock_shared()) return true;
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    static constexpr int kPausesPerTry = 32;
    // Odd before the writer changes anything a reader could copy: the
    // acquire half keeps the writer's changes behind it (one locked
    // instruction on x86, as a relaxed add is).
    void beginWrite() { writes_.fetch_add(1, std::memory_order_acq_rel); }
    static void check(int failed) {
        if (failed) throw std::system_error(failed, std::generic_category(), "pthread_rwlock");
    }

    pthread_rwlock_t lock_;
    std::atomic<uint64_t> writes_{0};
};

}  // namespace tarnix
