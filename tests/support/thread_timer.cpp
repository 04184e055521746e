#include "support/thread_timer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <sstream>

#include "support/starvation_report.h"

namespace duv_test {

namespace {

std::chrono::milliseconds ms_of(uint64_t ns) { return std::chrono::milliseconds(ns / 1000000); }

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

ThreadTimer::~ThreadTimer() {
  done_.store(true);
  if (sampler_.joinable()) sampler_.join();
}

void ThreadTimer::record(std::chrono::steady_clock::time_point at, const std::optional<ThreadTimes>& sample) {
  add_sample(span_, sample);
  if (!span_.ended) samples_.push_back({at, span_.last});
}

void ThreadTimer::start() {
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
  ThreadFigures figures;
  figures.took = std::chrono::duration_cast<std::chrono::milliseconds>(ended_at - started_at_);
  figures.waited = std::min(ms_of(span_.last.waited_ns - span_.first.waited_ns), figures.took);
  figures.on_cpu = ms_of(span_.last.on_cpu_ns - span_.first.on_cpu_ns);
  return figures;
}

ThreadFigures ThreadTimer::between(std::chrono::steady_clock::time_point from,
                                   std::chrono::steady_clock::time_point to) const {
  ThreadFigures figures;
  figures.took = std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
  const auto first = std::lower_bound(samples_.begin(), samples_.end(), from,
                                      [](const Sample& s, auto moment) { return s.at < moment; });
  const auto past = std::upper_bound(samples_.begin(), samples_.end(), to,
                                     [](auto moment, const Sample& s) { return moment < s.at; });
  if (first == samples_.end() || past == samples_.begin() || std::prev(past) < first) return figures;
  const ThreadTimes& a = first->times;
  const ThreadTimes& b = std::prev(past)->times;
  figures.waited = std::min(ms_of(b.waited_ns - a.waited_ns), std::max(figures.took, std::chrono::milliseconds(0)));
  figures.on_cpu = ms_of(b.on_cpu_ns - a.on_cpu_ns);
  return figures;
}

pid_t this_thread_id() { return gettid(); }

std::string figures_text(const ThreadFigures& stop) {
  return std::to_string(stop.took.count()) + " ms (" + std::to_string(stop.waited.count()) +
         " ms of it ready with no core, " + std::to_string(stop.on_cpu.count()) + " ms on a core)";
}

std::string stop_text(const ThreadFigures& stop, std::chrono::milliseconds bound, std::chrono::milliseconds cpu_bound) {
  std::ostringstream text;
  text << "stop to end took " << stop.took.count() << " ms against " << bound.count() << " ms + "
       << stop.waited.count() << " ms the stopping thread stood ready with no core; it ran " << stop.on_cpu.count()
       << " ms on a core against at most " << cpu_bound.count() << " ms; " << host_load_text();
  return text.str();
}

}  // namespace duv_test
