#pragma once
#include <pthread.h>

#include <system_error>

namespace tarnix {

// A mutex that a thread finding it held spins on for a moment before it
// sleeps: for locks held for a few instructions by threads that meet often,
// where putting a thread to sleep and waking it costs far more than the wait.
// Meets the standard's Lockable requirements; wrap it in AnnotatedMutex
// (Mutex.h) for the analysis.
class AdaptiveMutex {
public:
    AdaptiveMutex() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        const int failed = pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
        if (failed) throw std::system_error(failed, std::generic_category(), "pthread_mutex_init");
    }
    ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock() {
        if (const int failed = pthread_mutex_lock(&mutex_))
            throw std::system_error(failed, std::generic_category(), "pthread_mutex_lock");
    }
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

}  // namespace tarnix
