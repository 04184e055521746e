#include "core/wake_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

// A condition under a mutex, as the stream handle keeps its queues.
struct Guarded {
  std::mutex mutex;
  WakeSignal signal;
  bool ready = false;
};

enum class NotifyAt { InsideLock, AfterUnlock };

void set_ready(Guarded& g, NotifyAt at) {
  std::unique_lock<std::mutex> lock(g.mutex);
  g.ready = true;
  if (at == NotifyAt::AfterUnlock) lock.unlock();
  g.signal.notify_one();
}

}  // namespace

TEST(WakeSignal, ATimedWaitWithoutANotifyEndsAtItsDeadlineAndNeverBefore) {
  Guarded g;
  for (const auto ahead : {-1ms, 0ms, 3ms, 20ms}) {
    SCOPED_TRACE(ahead.count());
    std::unique_lock<std::mutex> lock(g.mutex);
    const auto deadline = std::chrono::steady_clock::now() + ahead;
    EXPECT_FALSE(g.signal.wait_until(lock, deadline, [&g] { return g.ready; }));
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    EXPECT_TRUE(lock.owns_lock());
  }
}

TEST(WakeSignal, AConditionThatAlreadyHoldsEndsTheWaitWithoutASleep) {
  Guarded g;
  set_ready(g, NotifyAt::InsideLock);  // a notify with nobody asleep
  std::unique_lock<std::mutex> lock(g.mutex);
  g.signal.wait(lock, [&g] { return g.ready; });
  EXPECT_TRUE(g.signal.wait_until(lock, std::chrono::steady_clock::now() + 60s, [&g] { return g.ready; }));
}

// The setter may run just before, during or just after the waiter's last look
// at the condition, and notify inside or after the lock; in every round the
// far-off wait must end on the change. A lost wake-up leaves the waiter asleep
// for 30 s and trips the watchdog.
TEST(WakeSignalConcurrency, AChangeAndNotifyFromAnotherThreadEndsAFarWaitWithNoLostWakeUp) {
  for (const NotifyAt at : {NotifyAt::InsideLock, NotifyAt::AfterUnlock}) {
    for (const bool timed : {false, true}) {
      for (int round = 0; round < 70; ++round) {
        Guarded g;
        std::atomic<bool> waiting{false}, done{false}, saw_ready{false};
        std::thread waiter([&] {
          std::unique_lock<std::mutex> lock(g.mutex);
          waiting.store(true);
          const auto ready = [&g] { return g.ready; };
          if (timed) {
            saw_ready.store(g.signal.wait_until(lock, std::chrono::steady_clock::now() + 30s, ready));
          } else {
            g.signal.wait(lock, ready);
            saw_ready.store(g.ready);
          }
          done.store(true);
        });
        while (!waiting.load()) std::this_thread::yield();
        for (int spin = 0; spin < round % 7 * 50; ++spin) std::this_thread::yield();
        set_ready(g, at);
        const bool ended = duv_test::wait_until([&] { return done.load(); }, 10s);
        waiter.join();
        ASSERT_TRUE(ended) << "round " << round << " timed " << timed << " after_unlock " << (at == NotifyAt::AfterUnlock);
        ASSERT_TRUE(saw_ready.load()) << "round " << round;
      }
    }
  }
}

TEST(WakeSignalConcurrency, OneNotifyWakesEveryWaiterWhoseConditionHolds) {
  Guarded g;
  std::atomic<int> asleep{0}, woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      std::unique_lock<std::mutex> lock(g.mutex);
      asleep.fetch_add(1);
      g.signal.wait(lock, [&g] { return g.ready; });
      woken.fetch_add(1);
    });
  }
  ASSERT_TRUE(duv_test::wait_until([&] { return asleep.load() == 4; }, 10s));
  set_ready(g, NotifyAt::AfterUnlock);
  const bool all = duv_test::wait_until([&] { return woken.load() == 4; }, 10s);
  for (std::thread& t : waiters) t.join();
  EXPECT_TRUE(all);
}
