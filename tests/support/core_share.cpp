/*
 * Turns the per-core lines of a /proc/stat text into nanoseconds and sets them beside process CPU
 * clocks. A CoreShare fixes its core set and the other process's clock when built; now() then
 * parses the text it is given through core_times_of and updates the stored figures. Two such
 * snapshots, the earlier first, go to others_share, which works on their differences.
 */
#include "support/core_share.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <utility>

namespace duv_test {

namespace {

std::optional<uint64_t> clock_ns(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return std::nullopt;
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// The busy and stolen ticks of one "cpuN ..." line: busy is every field but
// idle and iowait (guest time is already in user), stolen the eighth.
std::optional<std::pair<uint64_t, uint64_t>> busy_and_stolen_ticks(std::string_view fields) {
  uint64_t busy = 0;
  uint64_t stolen = 0;
  const char* at = fields.data();
  const char* const end = fields.data() + fields.size();
  // user nice system idle iowait irq softirq steal
  for (int index = 0; index < 8; ++index) {
    while (at < end && *at == ' ') ++at;
    uint64_t value = 0;
    const auto [next, error] = std::from_chars(at, end, value);
    // A line with fewer than eight numbers fails here instead of counting the absent fields as
    // zero.
    if (error != std::errc()) return std::nullopt;
    at = next;
    // Stolen ticks count as busy too: "10 0 5 100 2 1 1 3" gives busy 20 and stolen 3.
    if (index != 3 && index != 4) busy += value;
    if (index == 7) stolen = value;
  }
  return std::make_pair(busy, stolen);
}

}  // namespace

std::optional<CoreTimes> core_times_of(std::string_view proc_stat, const cpu_set_t& cores, long ticks_per_second) {
  if (ticks_per_second <= 0) return std::nullopt;
  uint64_t busy = 0;
  uint64_t stolen = 0;
  int found = 0;
  size_t line_start = 0;
  while (line_start < proc_stat.size()) {
    const size_t line_end = std::min(proc_stat.find('\n', line_start), proc_stat.size());
    const std::string_view line = proc_stat.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    // The total line has a space after "cpu" and is skipped, since adding it would count the cores
    // twice.
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') continue;
    int cpu = 0;
    const auto [after, error] = std::from_chars(line.data() + 3, line.data() + line.size(), cpu);
    if (error != std::errc() || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &cores)) continue;
    const auto ticks = busy_and_stolen_ticks(line.substr(static_cast<size_t>(after - line.data())));
    if (!ticks) return std::nullopt;
    busy += ticks->first;
    stolen += ticks->second;
    ++found;
  }
  // A partial sum would pass for a smaller busy time. An empty set also ends here, so the division
  // by found below is sound.
  if (found == 0 || found != CPU_COUNT(&cores)) return std::nullopt;
  const uint64_t tick_ns = 1000000000u / static_cast<uint64_t>(ticks_per_second);
  // Busy stays a sum over the cores while stolen is averaged: at 100 ticks a second, 3 and 5
  // stolen ticks on two cores give 40 ms.
  return CoreTimes{busy * tick_ns, stolen * tick_ns / static_cast<uint64_t>(found), 0};
}

// If busy grows by 200 and own by 150, the share is 0.25. The early returns keep the unsigned
// differences from wrapping and the divisor above zero.
double others_share(CoreTimes from, CoreTimes to) {
  if (to.busy_ns <= from.busy_ns) return 0.0;
  const uint64_t busy = to.busy_ns - from.busy_ns;
  const uint64_t own = to.own_ns > from.own_ns ? to.own_ns - from.own_ns : 0;
  if (own >= busy) return 0.0;
  return static_cast<double>(busy - own) / static_cast<double>(busy);
}

std::string read_proc_text(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::array<char, 16384> buffer;  // NOLINT: only the bytes read are used
  const ssize_t got = read(fd, buffer.data(), buffer.size());
  close(fd);
  return got > 0 ? std::string(buffer.data(), static_cast<size_t>(got)) : std::string();
}

CoreShare::CoreShare(pid_t pid, pid_t tid) {
  CPU_ZERO(&cores_);
  if (sched_getaffinity(tid, sizeof cores_, &cores_) != 0) sched_getaffinity(0, sizeof cores_, &cores_);
  clockid_t clock{};
  // When pid is this process the clock stays unset, as now() already counts this process and would
  // add its time twice.
  if (pid != getpid() && clock_getcpuclockid(pid, &clock) == 0) other_clock_ = clock;
}

CoreTimes CoreShare::now(std::string_view proc_stat, uint64_t not_counted_ns) {
  if (const std::optional<CoreTimes> read = core_times_of(proc_stat, cores_, sysconf(_SC_CLK_TCK))) {
    // The maximum keeps the sums from falling between calls, and a text that fails to parse leaves
    // both as they were.
    cores_times_.busy_ns = std::max(cores_times_.busy_ns, read->busy_ns);
    cores_times_.stolen_ns = std::max(cores_times_.stolen_ns, read->stolen_ns);
  }
  if (const std::optional<uint64_t> other = other_clock_ ? clock_ns(*other_clock_) : std::nullopt) {
    other_ns_ = std::max(other_ns_, *other);
  }
  const uint64_t this_process_ns = clock_ns(CLOCK_PROCESS_CPUTIME_ID).value_or(0);
  // The min stops the subtraction at zero when not_counted_ns exceeds the process's time.
  cores_times_.own_ns = this_process_ns - std::min(this_process_ns, not_counted_ns) + other_ns_;
  return cores_times_;
}

}  // namespace duv_test
