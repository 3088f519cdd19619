// A mutex whose discipline Clang's thread-safety analysis checks at compile time: a field the
// threads share names its mutex (GUARDED_BY), a function that needs the lock says so (REQUIRES),
// and the clang build (-Wthread-safety, warnings as errors) rejects any access without it. Other
// compilers see a plain std::mutex and std::condition_variable: the macros expand to nothing.
//
// Sections: annotations | mutex and scoped lock | condition variable
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// ---- Annotations ------------------------------------------------------------------------------

#if defined(__clang__)
#define TESSAN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TESSAN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) TESSAN_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY TESSAN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(mutex) TESSAN_THREAD_ANNOTATION(guarded_by(mutex))
#define REQUIRES(...) TESSAN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TESSAN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TESSAN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace game {

// ---- Mutex and scoped lock --------------------------------------------------------------------

class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

  private:
    friend class CondVar;
    std::mutex mutex_;
};

// Holds the mutex from construction to destruction, except between unlock() and lock().
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex.lock(); }
    ~MutexLock() RELEASE() {
        if (held_) mutex_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() RELEASE() {
        mutex_.unlock();
        held_ = false;
    }
    void lock() ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }

  private:
    Mutex& mutex_;
    bool held_ = true;
};

// ---- Condition variable -----------------------------------------------------------------------

// The waits take the mutex they release, so the analysis checks that the caller holds it; it is
// held again when they return. A waiter checks its condition in a loop: wakes may be spurious.
class CondVar {
  public:
    void wait(Mutex& mutex) REQUIRES(mutex) {
        std::unique_lock lock(mutex.mutex_, std::adopt_lock);
        cv_.wait(lock);
        lock.release(); // still held: the caller's
    }
    void wait_until(Mutex& mutex, std::chrono::steady_clock::time_point time) REQUIRES(mutex) {
        std::unique_lock lock(mutex.mutex_, std::adopt_lock);
        cv_.wait_until(lock, time);
        lock.release();
    }
    void notify_one() { cv_.notify_one(); }
    void notify_all() { cv_.notify_all(); }

  private:
    std::condition_variable cv_;
};

} // namespace game
