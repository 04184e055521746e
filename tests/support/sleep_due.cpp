#include "support/sleep_due.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <sstream>

#include "support/core_share.h"

namespace duv_test {

namespace {

// How long a thread runs when a freeze of the host wakes it to hold it and
// the thaw lets it take its sleep up again: tens of microseconds, under the
// sanitizers too; a thread that left its sleep to work ran longer.
constexpr uint64_t kFreezeRunNs = 1'000'000;

// Far below the seconds a count of nanoseconds can hold.
constexpr time_t kLatestSeconds = 4'000'000'000;

int64_t ns_of(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t clock_ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return ns_of(now);
}

// The time a sleeping thread of `pid` asked for, from its memory.
std::optional<timespec> asked(pid_t pid, uint64_t address) {
  timespec asked{};
  iovec local{&asked, sizeof asked};
  // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in the sleeping thread's memory
  iovec remote{reinterpret_cast<void*>(address), sizeof asked};
  if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof asked)) return std::nullopt;
  // A thread that has just left its sleep may have reused the memory: what
  // no sleep asks for (past the year 2096, or not a time) is not taken.
  if (asked.tv_sec < 0 || asked.tv_sec > kLatestSeconds || asked.tv_nsec < 0 || asked.tv_nsec >= 1'000'000'000) {
    return std::nullopt;
  }
  return asked;
}

// A sleep of `call` until `time` on `clock` (the moment itself when
// `to_a_moment`, else how long from when it began), on the steady clock;
// nothing on another clock.
std::optional<Sleep> timed(const std::string& call, clockid_t clock, const timespec& time, bool to_a_moment,
                           bool may_end_early) {
  if (clock != CLOCK_MONOTONIC && clock != CLOCK_REALTIME) return std::nullopt;
  if (!to_a_moment) return Sleep{call, ns_of(time), false, false, may_end_early};
  // A moment of the wall clock, moved onto the steady one.
  const int64_t moment =
      clock == CLOCK_MONOTONIC ? ns_of(time) : ns_of(time) - clock_ns(CLOCK_REALTIME) + clock_ns(CLOCK_MONOTONIC);
  return Sleep{call, moment, true, false, may_end_early};
}

// Whether the thread is held in uninterruptible state, as a freeze of the
// host holds it.
bool held_aside(const std::string& task) {
  const std::string stat = read_proc_text(task + "/stat");
  const size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && stat.compare(name_end + 1, 3, " D ") == 0;
}

// The sleep a thread of `pid` is in by its system call's line.
std::optional<Sleep> sleep_in(pid_t pid, std::string call) {
  while (!call.empty() && call.back() == '\n') call.pop_back();
  std::istringstream fields(call);
  long number = -1;
  uint64_t args[4] = {};
  if (!(fields >> number)) return std::nullopt;
  if (number == SYS_restart_syscall) return Sleep{call, 0, false, true};
  for (uint64_t& arg : args) {
    if (!(fields >> std::hex >> arg)) return std::nullopt;
  }
  if (number == SYS_nanosleep) {
    const std::optional<timespec> length = asked(pid, args[0]);
    if (!length) return std::nullopt;
    return timed(call, CLOCK_MONOTONIC, *length, false, false);
  }
  if (number == SYS_futex) {
    // A wait on a condition times out after a while (FUTEX_WAIT) or at a
    // moment (FUTEX_WAIT_BITSET, on the wall clock when asked); with no
    // time-out it waits on another thread alone.
    const uint64_t command = args[1] & ~static_cast<uint64_t>(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
    if ((command != FUTEX_WAIT && command != FUTEX_WAIT_BITSET) || args[3] == 0) return std::nullopt;
    const std::optional<timespec> time = asked(pid, args[3]);
    if (!time) return std::nullopt;
    const clockid_t clock = (args[1] & FUTEX_CLOCK_REALTIME) != 0 ? CLOCK_REALTIME : CLOCK_MONOTONIC;
    return timed(call, clock, *time, command == FUTEX_WAIT_BITSET, true);
  }
  if (number == SYS_poll || number == SYS_epoll_wait || number == SYS_epoll_pwait) {
    // A wait on files or sockets with a time-out in milliseconds (negative:
    // none); what it waits on may end it early.
    const auto timeout_ms = static_cast<int32_t>(args[number == SYS_poll ? 2 : 3]);
    if (timeout_ms < 0) return std::nullopt;
    return Sleep{call, int64_t{timeout_ms} * 1'000'000, false, false, true};
  }
  if (number == SYS_ppoll) {
    if (args[2] == 0) return std::nullopt;
    const std::optional<timespec> length = asked(pid, args[2]);
    if (!length) return std::nullopt;
    return timed(call, CLOCK_MONOTONIC, *length, false, true);
  }
  if (number != SYS_clock_nanosleep) return std::nullopt;
  const std::optional<timespec> time = asked(pid, args[2]);
  if (!time) return std::nullopt;
  return timed(call, static_cast<clockid_t>(args[0]), *time, (args[1] & TIMER_ABSTIME) != 0, false);
}

}  // namespace

std::optional<Sleep> sleep_of(pid_t pid, pid_t tid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  std::optional<Sleep> sleep = sleep_in(pid, read_proc_text(task + "/syscall"));
  if (sleep) sleep->held = held_aside(task);
  return sleep;
}

std::optional<int64_t> SleepDue::found(int64_t at_ns, uint64_t on_cpu_ns, const std::optional<Sleep>& sleep) {
  const uint64_t ran_ns = on_cpu_ns - std::min(on_cpu_ns, on_cpu_ns_);
  // A freeze of the host wakes a thread out of its sleep to hold it, and the
  // kernel takes the sleep up again after the thaw: a thread found awake
  // between, or held, that ran no more than that takes since it was found
  // asleep is still in the same sleep when found resumed or held in it.
  ran_since_asleep_ns_ = (awake_ ? ran_since_asleep_ns_ : 0) + ran_ns;
  const bool left_it = ran_since_asleep_ns_ > kFreezeRunNs;
  awake_ = !sleep;
  if (!sleep) {
    if (left_it) {
      sleep_.reset();
      due_ns_.reset();
    }
  } else if (sleep->resumed) {
    // A sleep resumed keeps the due of the one found before it; one first
    // found resumed, or after the thread left its sleep, stays unknown.
    if (left_it) {
      sleep_.reset();
      due_ns_.reset();
    }
  } else if (!sleep_ || sleep_->call != sleep->call || (ran_ns > 0 && (!sleep->held || left_it))) {
    sleep_ = sleep;
    due_ns_ = sleep->to_a_moment ? sleep->ns : last_at_ns_.value_or(at_ns) + sleep->ns;
  }
  last_at_ns_ = at_ns;
  on_cpu_ns_ = on_cpu_ns;
  if (awake_) return std::nullopt;
  return due_ns_;
}

}  // namespace duv_test
