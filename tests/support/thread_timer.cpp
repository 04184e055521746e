#include "support/thread_timer.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>

#include "platform/process_signals.h"
#include "support/sleep_due.h"
#include "support/starvation_report.h"

namespace duv_test {

namespace {

std::chrono::milliseconds ms_of(uint64_t ns) { return std::chrono::milliseconds(ns / 1000000); }

int64_t ns(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

constexpr std::chrono::milliseconds kSamplerSleep(2);
// Longer than a tick of the kernel's clock.
constexpr std::chrono::milliseconds kStealCounted(12);
// How soon after a stall a thread whose end came due in it is seen to end:
// its wait (a sleep, a timer) ran out while the host stood still, and at the
// thaw it waits for a core with every other thread that woke meanwhile, as
// does the sampler that sees it gone.
constexpr int64_t kStallSettleNs = 50'000'000;
// How long before and after a stall, or a wait for a core, a thread's work
// is looked at for how busy it was: a thread at work runs whenever it has a
// core; one that naps between looks at the clock, a few per cent of it.
constexpr int64_t kBusyLookedAtNs = 50'000'000;
// What a thread runs in a stretch awake about a freeze to count as at work
// then: a thread that naps runs for moments at each wake.
constexpr int64_t kAwakeWorkNs = 10'000'000;

}  // namespace

std::optional<ThreadTimes> read_thread_times(pid_t pid, pid_t tid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  const std::string schedstat = read_proc_text(dir + "/schedstat");
  const std::string stat = read_proc_text(dir + "/stat");
  if (schedstat.empty() || stat.empty()) return std::nullopt;
  ThreadTimes times;
  std::istringstream figures(schedstat);
  if (!(figures >> times.on_cpu_ns >> times.waited_ns)) return std::nullopt;
  // The name in parentheses may hold spaces and parentheses of its own: the
  // fields are counted from the last ')', which ends it.
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  // Field 3 (the state) comes first after the name; the start time is field 22.
  if (!(fields >> field)) return std::nullopt;
  // A main thread that has ended stays a zombie until its process is reaped:
  // ended all the same.
  if (field == "Z" || field == "X") return std::nullopt;
  times.runnable = field == "R";
  for (int i = 4; i < 22; ++i) fields >> field;
  if (!(fields >> times.started_ticks)) return std::nullopt;
  return times;
}

int64_t held_over_an_end(const HostStall& stall, const std::vector<std::optional<int64_t>>& dues_ns) {
  int64_t free_from_ns = stall.start_ns;
  for (const std::optional<int64_t>& due : dues_ns) {
    if (due) free_from_ns = std::max(free_from_ns, *due);
  }
  return std::max<int64_t>(stall.start_ns + stall.length_ns - free_from_ns, 0);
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

WaitedTime time_waited(const std::vector<Wait>& waits, const std::vector<HostStall>& stalls, int64_t from_ns,
                       int64_t to_ns) {
  // Each wait's and stall's start and end, in time order; a sweep keeps the
  // shares of the waits and the count of the stalls that last between two of
  // them.
  struct Edge {
    int64_t at;
    bool starts;
    bool stall;
    double share;
  };
  std::vector<Edge> edges;
  const auto add = [&](int64_t begin, int64_t end, bool stall, double share) {
    begin = std::max(begin, from_ns);
    end = std::min(end, to_ns);
    if (end <= begin) return;
    edges.push_back({begin, true, stall, share});
    edges.push_back({end, false, stall, share});
  };
  for (const Wait& wait : waits) add(wait.from_ns, wait.to_ns, false, wait.others_share);
  for (const HostStall& stall : stalls) add(stall.start_ns, stall.start_ns + stall.length_ns, true, 1.0);
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.at < b.at; });
  std::multiset<double> lasting;
  int stalls_lasting = 0;
  double stalled = 0;
  double any = 0;
  double for_others = 0;
  for (size_t i = 0; i < edges.size(); ++i) {
    const Edge& edge = edges[i];
    if (edge.stall) {
      stalls_lasting += edge.starts ? 1 : -1;
    } else if (edge.starts) {
      lasting.insert(edge.share);
    } else {
      lasting.erase(lasting.find(edge.share));
    }
    if (i + 1 == edges.size()) break;
    const auto stretch = static_cast<double>(edges[i + 1].at - edge.at);
    if (stalls_lasting > 0) {
      stalled += stretch;
    } else if (!lasting.empty()) {
      any += stretch;
      for_others += stretch * *lasting.rbegin();
    }
  }
  const auto as_ns = [](double value) { return std::chrono::nanoseconds(static_cast<int64_t>(value)); };
  return {as_ns(stalled), as_ns(any), as_ns(for_others)};
}

std::vector<Wait> outside_stalls(const std::vector<Wait>& waits, const std::vector<HostStall>& stalls) {
  std::vector<Wait> parts = waits;
  for (const HostStall& stall : stalls) {
    const int64_t thaw_ns = stall.start_ns + stall.length_ns;
    std::vector<Wait> cut;
    for (const Wait& wait : parts) {
      if (wait.from_ns < stall.start_ns) cut.push_back({wait.from_ns, std::min(wait.to_ns, stall.start_ns), wait.others_share});
      if (wait.to_ns > thaw_ns) cut.push_back({std::max(wait.from_ns, thaw_ns), wait.to_ns, wait.others_share});
    }
    parts = std::move(cut);
  }
  return parts;
}

std::vector<Wait> one_after_another(std::vector<Wait> waits) {
  std::sort(waits.begin(), waits.end(), [](const Wait& a, const Wait& b) { return a.to_ns > b.to_ns; });
  int64_t next_from_ns = std::numeric_limits<int64_t>::max();
  for (Wait& wait : waits) {
    const int64_t length = wait.to_ns - wait.from_ns;
    wait.to_ns = std::min(wait.to_ns, next_from_ns);
    wait.from_ns = wait.to_ns - length;
    next_from_ns = wait.from_ns;
  }
  return waits;
}

ThreadTimer::ThreadTimer(std::vector<pid_t> tids, pid_t pid) : pid_(pid), tids_(std::move(tids)) {
  for (const pid_t tid : tids_) {
    const std::string task = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(tid);
    owners_.push_back(access(task.c_str(), F_OK) == 0 ? pid_ : getpid());
  }
}

ThreadTimer::~ThreadTimer() {
  done_.store(true);
  if (sampler_.joinable()) sampler_.join();
}

void ThreadTimer::record(std::chrono::steady_clock::time_point at) {
  Sample sample{at, 0, {}, {}, {}, {}, {}, {}, {}};
  const std::string proc_stat = read_proc_text("/proc/stat");
  const int64_t at_ns = ns(at);
  for (size_t i = 0; i < tids_.size(); ++i) {
    const std::optional<ThreadTimes> now = read_thread_times(owners_[i], tids_[i]);
    if (spans_.size() == i) {
      spans_.push_back(span_from(now));
      active_.push_back(now && now->runnable);
      ready_since_ns_.emplace_back();
      sleeps_.emplace_back();
    }
    ThreadSpan& span = spans_[i];
    const bool was_going = !span.ended;
    const ThreadTimes before = span.last;
    add_sample(span, now);
    sample.going.push_back(!span.ended);
    sample.asleep.push_back(!span.ended && !now->runnable);
    // The sleep is read after the thread's state: a thread found asleep on a
    // timer was in that sleep, or a later one, when its state was read.
    sample.due_ns.push_back(sleeps_[i].found(at_ns, span.last.on_cpu_ns,
                                             sample.asleep.back() ? sleep_of(owners_[i], tids_[i]) : std::nullopt));
    sample.may_end_early.push_back(sleeps_[i].may_end_early());
    if (spans_.size() > queued_ns_.size()) queued_ns_.push_back(0);
    if (span.last.waited_ns > before.waited_ns) {
      waits_.push_back({i, at_ns - static_cast<int64_t>(span.last.waited_ns - before.waited_ns), at_ns, false, false});
      queued_ns_[i] += span.last.waited_ns - before.waited_ns;
    }
    // The kernel adds a wait to the figures only when the thread gets its
    // core, and a thread that ends at once (it woke to end) takes that last
    // wait with it: found gone, it is given the wait from the sample that
    // first found it ready and still, or else from the last that found it,
    // to now. That is short while the sampler keeps its pace, and as long as
    // the sampler itself waited when the host is starved.
    if (was_going && span.ended) {
      if (!samples_.empty()) {
        const int64_t from_ns = ready_since_ns_[i].value_or(ns(samples_.back().at));
        waits_.push_back({i, from_ns, at_ns, false, true});
        queued_ns_[i] += static_cast<uint64_t>(at_ns - from_ns);
      }
      ready_since_ns_[i].reset();
    } else if (!span.ended && now->runnable && span.last.on_cpu_ns == before.on_cpu_ns &&
               span.last.waited_ns == before.waited_ns) {
      if (!ready_since_ns_[i]) ready_since_ns_[i] = at_ns;
    } else {
      ready_since_ns_[i].reset();
    }
    sample.on_cpu_ns += span.last.on_cpu_ns - span.first.on_cpu_ns;
    sample.ran_ns.push_back(span.last.on_cpu_ns - span.first.on_cpu_ns);
    // A wait the kernel has yet to add counts from the first sample that
    // found the thread ready and still.
    sample.queued_ns.push_back(queued_ns_[i] +
                               (ready_since_ns_[i] ? static_cast<uint64_t>(at_ns - *ready_since_ns_[i]) : 0));
    sample.cores.push_back(cores_[i].now(proc_stat, judge_ns_.load()));
    if (samples_.empty()) continue;
    // Time the hypervisor took, as the cores' steal: it held the thread up
    // when the thread ran or could run about then, and the kernel counts steal
    // at a core's next tick, so in this interval or the last. A standstill of
    // the whole machine is the witness's to see, as the thread may have
    // waited for nothing then.
    const bool active = span.last.on_cpu_ns > before.on_cpu_ns || (now && now->runnable && !span.ended);
    const uint64_t stolen = sample.cores[i].stolen_ns - samples_.back().cores[i].stolen_ns;
    if (stolen > 0 && (active || active_[i])) {
      waits_.push_back({i, at_ns - static_cast<int64_t>(stolen), at_ns, true, false});
    }
    active_[i] = active;
  }
  samples_.push_back(std::move(sample));
}

void ThreadTimer::start() {
  // Starts the witness of host stalls, which the figures of the span ask;
  // its time on a core, like the sampler's, is the judge's.
  (void)host_stall_clock_ns();
  judge_ns_.store(static_cast<uint64_t>(host_stall_witness_cpu_ns()));
  {
    const std::lock_guard lock(mutex_);
    for (size_t i = 0; i < tids_.size(); ++i) cores_.emplace_back(pid_, tids_[i]);
    started_at_ = std::chrono::steady_clock::now();
    record(started_at_);
  }
  sampler_ = std::thread([this] {
    const ThreadFaultStack fault_stack;
    const pid_t sampler = gettid();
    // A sample follows every sleep, the last one too: a thread that ended
    // the span is seen gone.
    for (;;) {
      if (const std::optional<ThreadTimes> own = read_thread_times(getpid(), sampler)) {
        judge_ns_.store(own->on_cpu_ns + static_cast<uint64_t>(host_stall_witness_cpu_ns()));
      }
      {
        // Taken under the lock, the samples stay in the clock's order.
        const std::lock_guard lock(mutex_);
        record(std::chrono::steady_clock::now());
      }
      if (done_.load()) break;
      std::this_thread::sleep_for(kSamplerSleep);
    }
  });
}

bool ThreadTimer::held_the_stop(const ThreadWait& wait, const std::optional<Moments>& idle) const {
  return !idle || wait.thread != *observer_ || wait.to_ns <= idle->from_ns || wait.to_ns > idle->to_ns;
}

std::vector<Wait> ThreadTimer::credited_waits(const Sample& first, const Sample& last) const {
  const std::optional<Moments> idle = observer_idle();
  std::vector<Wait> waits;
  for (size_t thread = 0; thread < tids_.size(); ++thread) {
    std::vector<Wait> for_a_core;
    for (const ThreadWait& wait : waits_) {
      if (wait.thread != thread || !held_the_stop(wait, idle)) continue;
      if (wait.stolen) {
        // The hypervisor's steal is the core's, not the thread's: it held the
        // thread up as far as the thread had work to do, as a wait does.
        waits.push_back({wait.from_ns, wait.to_ns, worked_share(thread, wait.from_ns, wait.to_ns)});
      } else {
        // A wait delays the end as far as the thread had work to do: one
        // that naps between looks at the clock waits for its core at every
        // wake, and its end comes by the clock all the same. The wait it
        // ended at the close of (it woke to end) held its end back in full.
        for_a_core.push_back({wait.from_ns, wait.to_ns,
                              others_share(first.cores[thread], last.cores[thread]) *
                                  (wait.ended ? 1.0 : worked_share(thread, wait.from_ns, wait.to_ns))});
      }
    }
    for (const Wait& wait : one_after_another(std::move(for_a_core))) waits.push_back(wait);
  }
  return waits;
}

std::vector<HostStall> ThreadTimer::starved() const {
  std::vector<HostStall> spans;
  if (samples_.empty()) return spans;
  const auto later = [](int64_t moment, const Sample& s) { return moment < ns(s.at); };
  std::vector<Wait> waits;
  for (const ThreadWait& wait : waits_) {
    // Each wait in the share of the cores other programs held about it: a
    // long run's load comes and goes. A thread that wakes to make the next
    // block waits for its core at every wake, and the block is that late.
    const auto after = std::upper_bound(samples_.begin(), samples_.end(), wait.to_ns - 1, later);
    const auto before = std::upper_bound(samples_.begin(), samples_.end(), wait.from_ns, later);
    const Sample& first = before == samples_.begin() ? samples_.front() : *std::prev(before);
    const Sample& last = after == samples_.end() ? samples_.back() : *after;
    waits.push_back({wait.from_ns, wait.to_ns,
                     wait.stolen ? 1.0 : others_share(first.cores[wait.thread], last.cores[wait.thread])});
  }
  const std::vector<HostStall> stalls = host_stalls_between(ns(samples_.front().at), ns(samples_.back().at));
  for (const Wait& wait : outside_stalls(waits, stalls)) {
    const auto length = static_cast<int64_t>(static_cast<double>(wait.to_ns - wait.from_ns) * wait.others_share);
    if (length > 0) spans.push_back({wait.from_ns, length});
  }
  std::sort(spans.begin(), spans.end(), [](const HostStall& a, const HostStall& b) { return a.start_ns < b.start_ns; });
  // Waits of several threads at once count once.
  std::vector<HostStall> merged;
  for (const HostStall& span : spans) {
    if (!merged.empty() && span.start_ns < merged.back().start_ns + merged.back().length_ns) {
      merged.back().length_ns =
          std::max(merged.back().length_ns, span.start_ns + span.length_ns - merged.back().start_ns);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

ThreadFigures ThreadTimer::figures(const Sample& first, const Sample& last, std::chrono::steady_clock::time_point from,
                                   std::chrono::steady_clock::time_point to) const {
  const std::vector<Wait> waits = credited_waits(first, last);
  const std::optional<Moments> idle = observer_idle();
  // A stall counts from its start for as long as it held the threads up,
  // and no wait within it counts besides: a wait found across it (a thread
  // that ended in it was last seen before it) was the stall's.
  std::vector<HostStall> stalls;
  const std::vector<HostStall> seen = host_stalls_between(ns(from), ns(to));
  for (const HostStall& stall : seen) {
    if (const int64_t held = held_ns(stall); held > 0) stalls.push_back({stall.start_ns, held});
  }
  const WaitedTime waited = time_waited(outside_stalls(waits, seen), stalls, ns(from), ns(to));
  // A hypervisor that takes the core from a running thread may leave the
  // stretch on the thread's time on a core: what was stolen while each
  // thread was at work is no work of the threads.
  uint64_t stolen_ns = 0;
  for (size_t thread = 0; thread < tids_.size(); ++thread) {
    std::vector<Wait> stolen;
    for (const ThreadWait& wait : waits_) {
      if (wait.stolen && wait.thread == thread && held_the_stop(wait, idle)) {
        stolen.push_back({wait.from_ns, wait.to_ns, worked_share(thread, wait.from_ns, wait.to_ns)});
      }
    }
    stolen_ns += static_cast<uint64_t>(time_waited(stolen, {}, ns(from), ns(to)).for_others.count());
  }
  const uint64_t on_cpu_ns = last.on_cpu_ns - first.on_cpu_ns;
  ThreadFigures figures;
  figures.took = std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
  figures.ready = std::chrono::duration_cast<std::chrono::milliseconds>(waited.any);
  figures.waited = std::chrono::duration_cast<std::chrono::milliseconds>(waited.for_others);
  figures.stalled = std::chrono::duration_cast<std::chrono::milliseconds>(waited.stalled);
  figures.on_cpu = ms_of(on_cpu_ns - std::min(on_cpu_ns, stolen_ns));
  figures.from_ns = ns(from);
  figures.to_ns = ns(to);
  return figures;
}

std::optional<ThreadTimer::Moments> ThreadTimer::observer_idle() const {
  if (!observer_ || tids_.size() < 2) return std::nullopt;
  const size_t observer = *observer_;
  const auto asleep = std::find_if(samples_.begin(), samples_.end(),
                                   [observer](const Sample& s) { return s.asleep[observer]; });
  const auto others_going = std::find_if(samples_.rbegin(), samples_.rend(), [observer](const Sample& s) {
    for (size_t i = 0; i < s.going.size(); ++i) {
      if (i != observer && s.going[i]) return true;
    }
    return false;
  });
  if (asleep == samples_.end() || others_going == samples_.rend()) return std::nullopt;
  return Moments{ns(asleep->at), ns(others_going->at)};
}

double ThreadTimer::ran_share(size_t thread, int64_t from_ns, int64_t to_ns) const {
  const auto later = [](int64_t moment, const Sample& s) { return moment < ns(s.at); };
  const auto after_from = std::upper_bound(samples_.begin(), samples_.end(), from_ns, later);
  const Sample& first = after_from == samples_.begin() ? samples_.front() : *std::prev(after_from);
  const auto past_to = std::upper_bound(samples_.begin(), samples_.end(), to_ns - 1, later);
  const Sample& last = past_to == samples_.end() ? samples_.back() : *past_to;
  const auto grew = [](uint64_t from, uint64_t to) { return static_cast<int64_t>(to - std::min(from, to)); };
  // No sample inside: nothing seen of it.
  if (ns(last.at) <= ns(first.at)) return 0.0;
  const int64_t had_a_core_ns = ns(last.at) - ns(first.at) - grew(first.queued_ns[thread], last.queued_ns[thread]);
  if (had_a_core_ns <= 0) return 1.0;
  const double ran = static_cast<double>(grew(first.ran_ns[thread], last.ran_ns[thread]));
  return std::min(ran / static_cast<double>(had_a_core_ns), 1.0);
}

double ThreadTimer::worked_share(size_t thread, int64_t from_ns, int64_t to_ns) const {
  return std::max(ran_share(thread, from_ns - kBusyLookedAtNs, to_ns),
                  ran_share(thread, from_ns, to_ns + kBusyLookedAtNs));
}

double ThreadTimer::busy_about_a_freeze(size_t thread, std::vector<Sample>::const_iterator before,
                                        std::vector<Sample>::const_iterator after) const {
  const int64_t frozen_at = ns(before->at);
  const int64_t thawed_at = after == samples_.end() ? frozen_at : ns(after->at);
  // Frozen before a second sample: nothing seen of it but its state.
  if (frozen_at <= ns(samples_.front().at) && thawed_at <= frozen_at) return before->asleep[thread] ? 0.0 : 1.0;
  const double share = std::max(ran_share(thread, frozen_at - kBusyLookedAtNs, frozen_at),
                                ran_share(thread, thawed_at, thawed_at + kBusyLookedAtNs));
  // The stretch awake the freeze cut, from when it last woke (or first ran
  // in the span) to when it next slept, each side within the moment looked
  // at: a thread that ran a good part of that moment in it was at work,
  // however long a busy host kept it waiting for its core meanwhile. A stop's
  // thread woken to work just before a freeze slept until then; one that
  // naps wakes for moments.
  auto woke = before;
  while (woke != samples_.begin() && !woke->asleep[thread] && woke->ran_ns[thread] > 0 &&
         ns(woke->at) > frozen_at - kBusyLookedAtNs) {
    --woke;
  }
  auto slept = after;
  while (slept != samples_.end() && std::next(slept) != samples_.end() && !slept->asleep[thread] &&
         ns(slept->at) < thawed_at + kBusyLookedAtNs) {
    ++slept;
  }
  const uint64_t ran_before = before->ran_ns[thread] - woke->ran_ns[thread];
  const uint64_t ran_after = after == samples_.end() ? 0 : slept->ran_ns[thread] - after->ran_ns[thread];
  const double awake = static_cast<double>(std::max(ran_before, ran_after)) / static_cast<double>(kAwakeWorkNs);
  return std::max(share, std::min(awake, 1.0));
}

std::optional<int64_t> ThreadTimer::due_of(size_t thread, std::vector<Sample>::const_iterator before,
                                           int64_t thaw_ns) const {
  // A thread that has not run since a sample found it asleep is in that
  // sleep still, or just woken from it: a sample that found it ready to run
  // or in no readable sleep (as the host froze it) tells no more.
  auto found = before;
  while (!found->due_ns[thread] && found != samples_.begin() &&
         std::prev(found)->ran_ns[thread] == before->ran_ns[thread]) {
    --found;
  }
  const std::optional<int64_t> due = found->due_ns[thread];
  if (!due || !found->may_end_early[thread]) return due;
  // Ready to run, it may only be taking up its wait again after the thaw.
  for (auto later = std::next(before); later != samples_.end() && ns(later->at) < *due; ++later) {
    if (ns(later->at) <= thaw_ns) continue;
    if (!later->going[thread] || (later->asleep[thread] && later->due_ns[thread] != due)) return std::nullopt;
  }
  return due;
}

int64_t ThreadTimer::held_ns(const HostStall& stall) const {
  const int64_t thaw_ns = stall.start_ns + stall.length_ns;
  const std::optional<Moments> idle = observer_idle();
  // The observer polls between raising the stop and noticing the end: the
  // freeze found it with nothing to do.
  const auto polling = [&](size_t thread, int64_t at) {
    return idle && observer_ && thread == *observer_ && at > idle->from_ns && at <= idle->to_ns;
  };
  // The last sample before the freeze, and the first after it. The witness
  // saw the host run at the stall's start; a sample taken after it may have
  // caught the threads as the host froze them (woken out of their sleeps to
  // be put aside).
  const auto later = [](int64_t moment, const Sample& s) { return moment < ns(s.at); };
  const auto after = std::upper_bound(samples_.begin(), samples_.end(), stall.start_ns + stall.length_ns / 2, later);
  // A witness kept waiting for its core dates a freeze from when it last
  // ran, which may be before the span's first sample: the threads were then
  // as that sample found them.
  const auto past_start = std::upper_bound(samples_.begin(), samples_.end(), stall.start_ns, later);
  if (samples_.empty()) return 0;
  const auto before = past_start == samples_.begin() ? past_start : std::prev(past_start);
  std::vector<std::optional<int64_t>> dues;
  for (size_t thread = 0; thread < tids_.size(); ++thread) {
    if (before->going[thread]) dues.push_back(due_of(thread, before, thaw_ns));
  }
  // The span ended in the stall or just after it: its end came due in it.
  if (ended_ns_ && *ended_ns_ >= stall.start_ns && *ended_ns_ <= thaw_ns + kStallSettleNs) {
    return held_over_an_end(stall, dues);
  }
  double held = 0;
  for (size_t thread = 0; thread < tids_.size(); ++thread) {
    if (polling(thread, stall.start_ns) || !before->going[thread]) continue;
    // A thread that ended in the stall or just after it.
    if (after != samples_.end() && !after->going[thread] && ns(after->at) <= thaw_ns + kStallSettleNs) {
      return held_over_an_end(stall, dues);
    }
    const double share = busy_about_a_freeze(thread, before, after);
    held = std::max(held, share * static_cast<double>(held_over_an_end(stall, {due_of(thread, before, thaw_ns)})));
  }
  return static_cast<int64_t>(held);
}

ThreadFigures ThreadTimer::end() {
  const auto ended_at = std::chrono::steady_clock::now();
  ended_ns_ = ns(ended_at);
  for (size_t i = 0; i < tids_.size(); ++i) {
    if (tids_[i] == gettid() && owners_[i] == getpid()) observer_ = i;
  }
  {
    // The waits the threads have taken up to the end, placed before it: a
    // later sample (of a starved sampler, or after the wait for the steal
    // below) would place them past the end, where they count for nothing.
    const std::lock_guard lock(mutex_);
    record(std::max(ended_at, samples_.back().at));
  }
  done_.store(true);
  if (sampler_.joinable()) sampler_.join();
  // The kernel counts a core's steal at its next tick: the last sample waits
  // for it, then its stretch is cut at the span's end.
  std::this_thread::sleep_for(kStealCounted);
  record(std::chrono::steady_clock::now());
  return figures(samples_.front(), samples_.back(), started_at_, ended_at);
}

ThreadFigures ThreadTimer::between(std::chrono::steady_clock::time_point from,
                                   std::chrono::steady_clock::time_point to) const {
  const auto first = std::lower_bound(samples_.begin(), samples_.end(), from,
                                      [](const Sample& s, auto moment) { return s.at < moment; });
  const auto past = std::upper_bound(samples_.begin(), samples_.end(), to,
                                     [](auto moment, const Sample& s) { return moment < s.at; });
  // A stretch between two samples (the sampler stood still with the host)
  // holds no time on a core and blames no wait on other programs; its
  // stalls count all the same.
  if (first == samples_.end() || past == samples_.begin() || std::prev(past) < first) {
    const Sample& near = first == samples_.end() ? samples_.back() : *first;
    return figures(near, near, from, to);
  }
  return figures(*first, *std::prev(past), from, to);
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
  return std::to_string(stop.took.count()) + " ms (" + std::to_string(stop.ready.count()) +
         " ms of it ready with no core outside host stalls, " + std::to_string(stop.waited.count()) +
         " ms of that while other programs held the cores; " + std::to_string(stop.stalled.count()) +
         " ms with the host stood still holding them; " + std::to_string(stop.on_cpu.count()) + " ms on a core)";
}

std::string stop_text(const ThreadFigures& stop, std::chrono::milliseconds bound, std::chrono::milliseconds cpu_bound) {
  std::ostringstream text;
  text << "stop to end took " << stop.took.count() << " ms against " << bound.count() << " ms + "
       << stop.waited.count() << " ms the threads it waits for stood ready while other programs held the cores ("
       << stop.ready.count() << " ms ready with no core outside host stalls) + " << stop.stalled.count()
       << " ms the host stood still holding them; they ran " << stop.on_cpu.count() << " ms on a core against at most "
       << cpu_bound.count() << " ms; " << host_stalls_text(stop.from_ns, stop.to_ns) << "; " << host_load_text();
  return text.str();
}

}  // namespace duv_test
