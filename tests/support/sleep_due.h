#pragma once
// When a thread asleep on a timer of its own is due to wake, read from the
// system call it sleeps in (/proc/<pid>/task/<tid>/syscall) and the time it
// asked for: a sleep, or a wait on a condition or on files and sockets with
// a time-out, which another thread or a peer may end early. A stall of the whole host that comes down on
// such a thread kept it from nothing until then: the stop judge credits a
// stall only from the moment the threads it waits on could run again.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace duv_test {

// The sleep a thread was found in: its system call's line, which tells one
// sleep from the next, and how it asked to wake.
struct Sleep {
  std::string call;
  // Nanoseconds on the steady clock for a sleep to a moment, or the length
  // of a sleep from when it began.
  int64_t ns = 0;
  bool to_a_moment = false;
  // A sleep carried on after a freeze of the host (the kernel restarts it
  // with the time that was left): the sleep found before goes on.
  bool resumed = false;
  // A wait on a condition (a futex) or on files and sockets with a
  // time-out: another thread or a peer may end it before it is due.
  bool may_end_early = false;
  // Found put aside by a freeze of the host: the freeze woke it out of its
  // sleep to hold it (state D) with the call and its arguments unchanged, so
  // that the time it ran to be held does not make the same sleep a new one.
  bool held = false;
};

// The sleep thread `tid` of process `pid` is in now; nothing when it is in
// no sleep of its own (running, or waiting on something with no time-out).
[[nodiscard]] std::optional<Sleep> sleep_of(pid_t pid, pid_t tid);

// One thread's sleeps, sample by sample: when the sleep it is found in is
// due, on the steady clock (ns).
class SleepDue {
 public:
  // The thread found at `at_ns` in `sleep` (nothing when it is not asleep on
  // a timer of its own), having run `on_cpu_ns` in all: the same sleep as
  // at the last sample when its call is the same and it has not run since.
  // A sleep found anew began after the last sample, and is given its
  // earliest due: from the last sample on. Found awake, it is in no sleep
  // now; but having run at most 1 ms since it was found asleep, the sleep it
  // was in goes on should it be found resumed or held in it next (a freeze
  // woke it to hold it), and not otherwise.
  std::optional<int64_t> found(int64_t at_ns, uint64_t on_cpu_ns, const std::optional<Sleep>& sleep);
  // Whether the sleep last found is a wait another thread may end before
  // its due.
  [[nodiscard]] bool may_end_early() const { return !awake_ && due_ns_ && sleep_ && sleep_->may_end_early; }

 private:
  std::optional<Sleep> sleep_;
  std::optional<int64_t> due_ns_;
  std::optional<int64_t> last_at_ns_;
  uint64_t on_cpu_ns_ = 0;
  bool awake_ = false;
  // Its time on a core since it was last found asleep.
  uint64_t ran_since_asleep_ns_ = 0;
};

}  // namespace duv_test
