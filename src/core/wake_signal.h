#pragma once
// A condition variable for threads that wait under a std::mutex, with the
// waits and notifies of std::condition_variable. A waiter sleeps on a wake
// counter instead of inside the mutex's wait queue: a wake costs the notifier
// one system call and the waiter one, and the waiter takes the mutex back
// like any other locker. (A condition variable hands the mutex back marked as
// contended, so the waiter's next unlock makes a system call of its own even
// when nobody else wants the mutex.) A notify with nobody asleep makes no
// system call at all.
//
// As with a condition variable, the condition is changed under the mutex and
// the notify may follow inside or after it; no notify is ever lost.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>

class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Both wake every waiter; a waiter whose condition does not hold sleeps again.
  void notify_one() { notify_all(); }
  void notify_all();

  template <class Predicate>
  void wait(std::unique_lock<std::mutex>& lock, Predicate done) {
    while (!done()) sleep_once(lock, std::numeric_limits<int64_t>::max());  // no deadline
  }

  // True when `done` holds on return (checked once more at the deadline).
  template <class Duration, class Predicate>
  bool wait_until(std::unique_lock<std::mutex>& lock,
                  const std::chrono::time_point<std::chrono::steady_clock, Duration>& deadline, Predicate done) {
    const int64_t deadline_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return done();
      sleep_once(lock, deadline_ns);
    }
    return true;
  }

 private:
  // Releases the lock, sleeps until a notify or the deadline (steady clock
  // nanoseconds), takes the lock back.
  void sleep_once(std::unique_lock<std::mutex>& lock, int64_t deadline_ns);

  std::atomic<uint32_t> wakes_{0};     // bumped by every notify; the word sleepers sleep on
  std::atomic<uint32_t> sleepers_{0};  // waiters between their last look and their wake
};
