#pragma once
// How many rebuilds one Play may make. The budget ends a hopeless loop against
// a receiver that drops every session soon after it starts; it does not end a
// stream that works: only restarts that follow each other count, and a session
// that streamed healthily for a while (the receiver still answering its
// /feedback that long after its first audio) gives the budget back. Worker
// thread; the record is plain and its functions take their times as values.
#include <cstdint>

#include "pipeline/stream_handle.h"

inline constexpr uint32_t kMaxRestartsInARow = 3;
inline constexpr int64_t kDefaultHealthyStreamMs = 60000;
inline constexpr int64_t kMinHealthyStreamMs = 1000;

struct RestartBudget {
  int64_t healthy_period_ns = kDefaultHealthyStreamMs * 1'000'000;
  uint32_t restarts_in_a_row = 0;
};

// The budget of a new Play: the healthy period from DUVURAV_RESTART_HEALTHY_MS
// (milliseconds, a second at least; a minute when unset, not a number or 0).
[[nodiscard]] RestartBudget restart_budget_at_play();

// A session ended for a rebuild after streaming healthily for
// `streamed_healthily_ns`. True when the rebuild may go ahead; a quick drop
// (short of the healthy period) is then counted, a healthy one gives the
// budget back and is not counted. False at the quick drop that follows
// kMaxRestartsInARow counted ones: kMaxRestartsInARow + 1 quick drops in a row.
[[nodiscard]] bool take_restart(RestartBudget& budget, int64_t streamed_healthily_ns);

// How long the stream streamed healthily: from its first audio packet to the
// receiver's last answer to a /feedback, both on the stream's sender clock;
// 0 when nothing was sent or nothing answered after it.
[[nodiscard]] int64_t streamed_healthily_ns(StreamHandle& handle);
