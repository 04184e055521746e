#pragma once
// Who held a set of cores over a span of the real clock: the cores' busy time
// as the kernel counts it (/proc/stat: user, nice, system, interrupts, and
// what the hypervisor took) against the CPU time of the processes under test.
// What the cores did beyond those processes' own time was other programs'
// work: a thread that stood ready with no core meanwhile waited on them in
// that share, and on the processes' own threads in the rest. The time the
// hypervisor took the cores from this whole machine (a paused virtual
// machine) is kept apart too: a thread that was running then lost it without
// standing ready.
#include <sched.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace duv_test {

// The cores' busy time, the part of it the hypervisor took (per core, on
// average over the set) and the processes' CPU time at one moment.
struct CoreTimes {
  uint64_t busy_ns = 0;
  uint64_t stolen_ns = 0;
  uint64_t own_ns = 0;
};

// The busy and stolen nanoseconds (own_ns left 0) of `cores` in a text of
// /proc/stat whose times count `ticks_per_second`; nothing when a core of the
// set has no line.
[[nodiscard]] std::optional<CoreTimes> core_times_of(std::string_view proc_stat, const cpu_set_t& cores,
                                                     long ticks_per_second);

// The share of the cores' busy time between `from` and `to` that the
// processes under test did not use: how much of a wait for those cores other
// programs are to blame for. Nothing when the cores were never seen busy.
[[nodiscard]] double others_share(CoreTimes from, CoreTimes to);

// The start (16 KiB) of a file of /proc, read with plain calls: a stream
// would throw when the thread a file describes ends between the open and the
// read. Empty when it cannot be read. /proc/stat's per-core lines stand at
// its start.
[[nodiscard]] std::string read_proc_text(const std::string& path);

class CoreShare {
 public:
  // The cores that thread `tid` may run on (this process's when it has
  // ended); the processes under test are this one and `pid`.
  CoreShare(pid_t pid, pid_t tid);
  // The figures now, from `proc_stat` (/proc/stat read now), leaving
  // `not_counted_ns` of this process's CPU time out of the processes' own
  // (a judge's sampling, which serves no process under test); a figure that
  // can no longer be read (`pid` has ended) stays at its last value.
  [[nodiscard]] CoreTimes now(std::string_view proc_stat, uint64_t not_counted_ns);

 private:
  cpu_set_t cores_{};
  std::optional<clockid_t> other_clock_;
  uint64_t other_ns_ = 0;
  CoreTimes cores_times_;
};

}  // namespace duv_test
