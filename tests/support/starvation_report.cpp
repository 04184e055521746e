/*
 * Builds one line of text from kernel figures under /proc and, when there is a stream handle, a
 * snapshot of its counters put in front of them.
 */
#include "support/starvation_report.h"

#include <sched.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "pipeline/stream_handle_snapshot.h"

namespace duv_test {

namespace {

// The value after "<key> " on its own line of /proc/stat; empty when missing.
std::string proc_stat_value(const std::string& key) {
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line)) {
    // The trailing space makes the whole key match, and the value starts just past it:
    // "procs_running 3" gives "3".
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

}  // namespace

std::string host_load_text() {
  std::ifstream loadavg("/proc/loadavg");
  std::string one, five, fifteen;
  loadavg >> one >> five >> fifteen;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // Pid 0 asks for the calling thread's own mask, so a thread pinned to one core reports cpus=1; 0
  // means the call failed.
  const int usable = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  std::ostringstream text;
  text << "host: loadavg=" << one << " " << five << " " << fifteen << " runnable=" << proc_stat_value("procs_running")
       << " blocked=" << proc_stat_value("procs_blocked") << " cpus=" << usable;
  return text.str();
}

std::string starvation_report(StreamHandle& h) {
  const StreamHandleSnapshot s = snapshot_stream_handle(h);
  std::ostringstream text;
  text << "sender: late_events=" << s.rtp_late_events << " reset_events=" << s.rtp_reset_events
       << " max_late_us=" << s.rtp_max_late_us << " ddr_underflow_packets=" << s.ddr_underflow_packets
       << " ddr_ratio=" << s.ddr_ratio << "; " << host_load_text();
  return text.str();
}

std::string active_stream_starvation_report() {
  // Held until the report is built, so the handle is tested and read under one lock.
  std::lock_guard<std::mutex> lock(g_active_stream_handle.mutex);
  return g_active_stream_handle.handle != nullptr ? starvation_report(*g_active_stream_handle.handle) : host_load_text();
}

}  // namespace duv_test
