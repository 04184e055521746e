#include "support/thread_timer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <sstream>

#include "support/starvation_report.h"

namespace duv_test {

namespace {

std::chrono::milliseconds ms_of(uint64_t ns) { return std::chrono::milliseconds(ns / 1000000); }

int64_t ns_of(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// A small file of /proc, read with plain calls: a stream would throw when the
// thread ends between the open and the read.
std::optional<std::string> proc_file_text(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 1024> buffer{};
  const ssize_t got = read(fd, buffer.data(), buffer.size());
  close(fd);
  if (got <= 0) return std::nullopt;
  return std::string(buffer.data(), static_cast<size_t>(got));
}

}  // namespace

std::optional<ThreadTimes> read_thread_times(pid_t pid, pid_t tid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  const std::optional<std::string> schedstat = proc_file_text(dir + "/schedstat");
  const std::optional<std::string> stat = proc_file_text(dir + "/stat");
  if (!schedstat || !stat) return std::nullopt;
  ThreadTimes times;
  std::istringstream figures(*schedstat);
  if (!(figures >> times.on_cpu_ns >> times.waited_ns)) return std::nullopt;
  // The name in parentheses may hold spaces and parentheses of its own: the
  // fields are counted from the last ')', which ends it.
  const size_t name_end = stat->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(name_end + 1));
  std::string field;
  // Field 3 (the state) comes first after the name; the start time is field 22.
  for (int i = 3; i < 22; ++i) fields >> field;
  if (!(fields >> times.started_ticks)) return std::nullopt;
  return times;
}

ThreadSpan span_from(const std::optional<ThreadTimes>& first) {
  ThreadSpan span;
  if (first) span.first = span.last = *first;
  span.ended = !first;
  return span;
}

void add_sample(ThreadSpan& span, const std::optional<ThreadTimes>& sample) {
  if (span.ended) return;
  if (!sample || sample->started_ticks != span.first.started_ticks || sample->on_cpu_ns < span.last.on_cpu_ns ||
      sample->waited_ns < span.last.waited_ns) {
    span.ended = true;
    return;
  }
  span.last = *sample;
}

std::chrono::milliseconds stalled_beyond_waits(const std::vector<HostStall>& stalls,
                                               const std::vector<ThreadSample>& samples,
                                               std::chrono::steady_clock::time_point from,
                                               std::chrono::steady_clock::time_point to) {
  using Moment = std::chrono::steady_clock::time_point;
  // All the thread waited between two moments, and never less: from its
  // counter at the last sample at or before the first moment to the one at
  // the first sample at or after the second (the nearest there is past
  // either end of the samples; none when it had ended before the span).
  const auto waited_between = [&samples](Moment begin, Moment end) {
    if (samples.empty()) return std::chrono::nanoseconds(0);
    const auto after_begin = std::upper_bound(samples.begin(), samples.end(), begin,
                                              [](Moment moment, const ThreadSample& s) { return moment < s.at; });
    const auto from_end = std::lower_bound(samples.begin(), samples.end(), end,
                                           [](const ThreadSample& s, Moment moment) { return s.at < moment; });
    const ThreadSample& before = after_begin == samples.begin() ? *after_begin : *std::prev(after_begin);
    const ThreadSample& after = from_end == samples.end() ? samples.back() : *from_end;
    return std::chrono::nanoseconds(after.times.waited_ns - before.times.waited_ns);
  };
  std::chrono::nanoseconds stalled{};
  for (const HostStall& stall : stalls) {
    const Moment begin = std::max(from, Moment(std::chrono::nanoseconds(stall.start_ns)));
    const Moment end = std::min(to, Moment(std::chrono::nanoseconds(stall.start_ns + stall.length_ns)));
    if (end <= begin) continue;
    const std::chrono::nanoseconds waited = waited_between(begin, end);
    if (end - begin > waited) stalled += end - begin - waited;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(stalled);
}

ThreadTimer::~ThreadTimer() {
  done_.store(true);
  if (sampler_.joinable()) sampler_.join();
}

void ThreadTimer::record(std::chrono::steady_clock::time_point at, const std::optional<ThreadTimes>& sample) {
  add_sample(span_, sample);
  if (!span_.ended) samples_.push_back({at, span_.last});
}

void ThreadTimer::start() {
  // Starts the witness of host stalls, which the judge of the span asks.
  (void)host_stall_clock_ns();
  {
    const std::lock_guard lock(mutex_);
    span_ = span_from(read_thread_times(pid_, tid_));
    started_at_ = std::chrono::steady_clock::now();
    if (!span_.ended) samples_.push_back({started_at_, span_.first});
  }
  sampler_ = std::thread([this] {
    while (!done_.load()) {
      const std::optional<ThreadTimes> sample = read_thread_times(pid_, tid_);
      const auto at = std::chrono::steady_clock::now();
      {
        const std::lock_guard lock(mutex_);
        record(at, sample);
        if (span_.ended) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}

ThreadFigures ThreadTimer::end() {
  const auto ended_at = std::chrono::steady_clock::now();
  done_.store(true);
  if (sampler_.joinable()) sampler_.join();
  record(ended_at, read_thread_times(pid_, tid_));
  return between(started_at_, ended_at);
}

ThreadFigures ThreadTimer::between(std::chrono::steady_clock::time_point from,
                                   std::chrono::steady_clock::time_point to) const {
  ThreadFigures figures;
  figures.took = std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
  figures.from_ns = ns_of(from);
  figures.to_ns = ns_of(to);
  figures.stalled = stalled_beyond_waits(host_stalls_between(figures.from_ns, figures.to_ns), samples_, from, to);
  const auto first = std::lower_bound(samples_.begin(), samples_.end(), from,
                                      [](const ThreadSample& s, auto moment) { return s.at < moment; });
  const auto past = std::upper_bound(samples_.begin(), samples_.end(), to,
                                     [](auto moment, const ThreadSample& s) { return moment < s.at; });
  if (first == samples_.end() || past == samples_.begin() || std::prev(past) < first) return figures;
  const ThreadTimes& a = first->times;
  const ThreadTimes& b = std::prev(past)->times;
  figures.waited = std::min(ms_of(b.waited_ns - a.waited_ns), std::max(figures.took, std::chrono::milliseconds(0)));
  figures.on_cpu = ms_of(b.on_cpu_ns - a.on_cpu_ns);
  return figures;
}

pid_t this_thread_id() { return gettid(); }

std::vector<pid_t> thread_ids() {
  std::vector<pid_t> ids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    ids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

int64_t run_queue_wait_of_threads_since(const std::vector<pid_t>& before) {
  int64_t waited_ns = 0;
  for (const pid_t tid : thread_ids()) {
    if (std::binary_search(before.begin(), before.end(), tid)) continue;
    if (const std::optional<ThreadTimes> times = read_thread_times(getpid(), tid)) {
      waited_ns += static_cast<int64_t>(times->waited_ns);
    }
  }
  return waited_ns;
}

std::string figures_text(const ThreadFigures& stop) {
  return std::to_string(stop.took.count()) + " ms (" + std::to_string(stop.waited.count()) +
         " ms of it ready with no core, " + std::to_string(stop.stalled.count()) +
         " ms more with the host stood still, " + std::to_string(stop.on_cpu.count()) + " ms on a core)";
}

std::string stop_text(const ThreadFigures& stop, std::chrono::milliseconds bound, std::chrono::milliseconds cpu_bound) {
  std::ostringstream text;
  text << "stop to end took " << stop.took.count() << " ms against " << bound.count() << " ms + "
       << stop.waited.count() << " ms the stopping thread stood ready with no core + " << stop.stalled.count()
       << " ms more the host stood still; it ran " << stop.on_cpu.count() << " ms on a core against at most "
       << cpu_bound.count() << " ms; " << host_stalls_text(stop.from_ns, stop.to_ns) << "; " << host_load_text();
  return text.str();
}

}  // namespace duv_test
