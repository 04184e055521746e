#pragma once
// A clock a test steps instead of waiting in real time: each wait jumps to its
// target, later by the overshoot the test gives that wake-up (a late wake-up).
// It records each wait's target and the time the wait began; `on_wait` (set
// before the clock is used) runs inside every wait, before time moves, with
// the wait's index, so a test can act at a chosen point of a paced loop.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "rtp/rtp_pacing.h"

struct SteppedSenderClock {
  std::mutex mutex;  // guards the fields below: the clock may run on a thread of the code under test
  int64_t now = 1'000'000'000;
  std::vector<int64_t> waits;     // each wait's target
  std::vector<int64_t> asked_at;  // the time each wait began
  std::map<size_t, int64_t> overshoot;  // by wait index
  std::function<void(size_t index)> on_wait;

  SenderClock clock() {
    return SenderClock{[this] {
                         std::lock_guard<std::mutex> lock(mutex);
                         return now;
                       },
                       [this](int64_t target) {
                         size_t index = 0;
                         {
                           std::lock_guard<std::mutex> lock(mutex);
                           index = waits.size();
                           waits.push_back(target);
                           asked_at.push_back(now);
                         }
                         if (on_wait) on_wait(index);
                         std::lock_guard<std::mutex> lock(mutex);
                         now = std::max(now, target) + (overshoot.contains(index) ? overshoot[index] : 0);
                       }};
  }
};
