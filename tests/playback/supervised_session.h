#pragma once
// A playing session against the receiver emulator, with everything the two
// session supervisors are handed: the process-wide control session connected,
// paired and through SETUP/RECORD, the stream handle bound by the start gate,
// the RTSP machine Playing and the graph authority Running at RECORD's
// anchor. The supervisor threads run in a SupervisorThread, which raises the
// stop flags and joins on every exit of a test, so none can hang it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "playback/app_state.h"
#include "playback/health/feedback_heartbeat_thread.h"
#include "playback/health/health_monitor_thread.h"
#include "support/host_stall_witness.h"
#include "support/starvation_report.h"
#include "support/temp_dir_log_capture.h"
#include "rtp/rtx_cache_global.h"
#include "support/udp_peer_fixture.h"
#include "session/rtp_start.h"
#include "support/session_emulator_support.h"
#include "session/teardown.h"

namespace playback_test {

using namespace std::chrono_literals;

// A stop ends a supervisor's wait at its next 100 ms slice on an idle host.
// The bound leaves a starved host several slices more and still fails a stop
// that waits out the monitor's 1 s tick or the heartbeat's 2 s interval.
inline constexpr std::chrono::milliseconds kStopEndsAWaitWithin = 600ms;

// Whether a wait begun at `from_ns` (the stall witness's clock) is still
// within `bound`, lengthened by the host's stalls since: a host that stood
// still ran neither the awaited thread nor the waiting one.
inline bool within_bound_past_stalls(int64_t from_ns, std::chrono::milliseconds bound) {
  const int64_t now_ns = duv_test::host_stall_clock_ns();
  return now_ns - from_ns <= std::chrono::nanoseconds(bound).count() + duv_test::host_stalled_ns(from_ns, now_ns);
}

class SupervisedSession {
 public:
  explicit SupervisedSession(const std::vector<std::string>& knobs) : emulator(knobs) {
    // The supervisors are judged on the real clock: the witness of host
    // stalls watches from here on.
    (void)duv_test::host_stall_clock_ns();
    if (emulator.port() == 0) return;
    reset_rtx_cache();
    ControlSession& session = g_state.control_session;
    const ReceiverRecord receiver = emulated_receiver({"127.0.0.1"}, emulator.port());
    std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
    // As a new Play does: the stop that ended an earlier run neither cuts this
    // one's waits nor reads as a stop of this session.
    g_state.stop.store(false);
    session.waits.lower();
    if (!arm_and_connect(session, receiver, lines)) return;
    result = setup_record_current_session(session, receiver, StreamContract{}, lines);
    start_streaming_live_owned(session, result, lines, stream);
    reset_rtsp_session_state(rtsp, 1, "supervised_session");
    reset_graph_authority(authority, 1, "supervised_session");
    reset_control_health(control_health, 1, "supervised_session");
    started = set_connected(rtsp, lines) && set_paired(rtsp, lines) && process_setup_phase1(rtsp, lines) &&
              process_setup_phase2(rtsp, lines) && record_with_info(rtsp, lines) && start_playing(rtsp, lines) &&
              arm(authority, "supervised_session") && prime(authority, "supervised_session") &&
              start_running(authority, result.first_rtp_seq, result.first_rtp_timestamp, "supervised_session") &&
              session.control_socket_borrower == &stream;
  }
  ~SupervisedSession() {
    std::string down;
    std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
    teardown_and_disconnect(g_state.control_session, down);
  }
  SupervisedSession(const SupervisedSession&) = delete;
  SupervisedSession& operator=(const SupervisedSession&) = delete;

  FeedbackHeartbeatContext heartbeat_context() {
    return {rtsp,          authority,      heartbeat_stop, session_stop, interval_ms,   attempts,
            ok_count,      fail_streak,    control_health, fail_count,   stream,        recovery_requested};
  }
  HealthMonitorContext monitor_context(SourceKind source = SourceKind::TestTone) {
    return {authority,      stream,      attempts,        ok_count,
            fail_count,     LatencyProfileId::Monitoring60ms,
            monitor_stop,   session_stop, 1,              source,
            reservoir,      fail_streak, recovery_requested, 0,
            0,              buffer_governor, windows,     risk_windows,
            max_render_risk_streak, render_healthy, render_proof, 352,
            rtsp};
  }

  // Emulator events of one kind of session request ("feedback", "flush" ...).
  [[nodiscard]] std::vector<std::string> requests(const std::string& kind) const {
    return emulator.events({"\"event\": \"" + kind + "\""});
  }
  [[nodiscard]] std::vector<std::string> time_sync_packets() const {
    return emulator.events({"\"event\": \"control_datagram\"", "\"pt\": 84"});
  }

  const ShortRtspTimeout timeout;  // before the emulator: read when the session connects
  const duv_test::TempDirLogCapture log;
  ReceiverEmulator emulator;
  std::string lines;
  bool started = false;
  SetupRecordResult result;
  StreamHandle stream;
  TarnMirrorRtspSessionMachine rtsp;
  WIP016GraphAuthority authority;
  ControlHealthMachine control_health;
  SourceReservoir reservoir;
  RuntimeBufferGovernorMachine buffer_governor;
  std::atomic<bool> heartbeat_stop{false}, monitor_stop{false}, recovery_requested{false};
  StopFlag session_stop;
  uint32_t interval_ms = 2000;
  std::atomic<uint64_t> attempts{0}, ok_count{0}, fail_count{0};
  std::atomic<uint32_t> fail_streak{0};
  std::atomic<uint64_t> windows{0}, risk_windows{0};
  std::atomic<uint32_t> max_render_risk_streak{0};
  std::atomic<bool> render_healthy{true};
  RenderProofText render_proof;
};

// One supervisor thread. The destructor raises its stop flag and the session's
// and joins: a supervisor ends within one 100 ms slice of either (or after the
// control request it is in, bounded by the short RTSP timeout).
class SupervisorThread {
 public:
  template <typename Body, typename Context>
  SupervisorThread(Body body, Context context, std::atomic<bool>& own_stop, StopFlag& session_stop)
      : own_stop_(own_stop), session_stop_(session_stop), thread_([this, body, context] {
          body(context);
          finished_.store(true);
        }) {}
  ~SupervisorThread() {
    own_stop_.store(true);
    session_stop_.store(true);
    thread_.join();
  }
  SupervisorThread(const SupervisorThread&) = delete;
  SupervisorThread& operator=(const SupervisorThread&) = delete;

  // Success once the body has returned, waiting at most `bound`, and longer
  // by as long as the host stood still meanwhile: a frozen host ran neither
  // the body nor its stop. A failure names the host's stalls.
  [[nodiscard]] testing::AssertionResult finishes_within(std::chrono::milliseconds bound) const {
    const int64_t from_ns = duv_test::host_stall_clock_ns();
    while (!finished_.load()) {
      if (!within_bound_past_stalls(from_ns, bound)) {
        const int64_t now_ns = duv_test::host_stall_clock_ns();
        return testing::AssertionFailure() << "the supervisor had not returned " << (now_ns - from_ns) / 1'000'000
                                           << " ms on (bound " << bound.count() << " ms); "
                                           << duv_test::host_stalls_text(from_ns, now_ns);
      }
      std::this_thread::sleep_for(2ms);
    }
    return testing::AssertionSuccess();
  }

 private:
  std::atomic<bool>& own_stop_;
  StopFlag& session_stop_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

inline std::unique_ptr<SupervisorThread> start_heartbeat(SupervisedSession& s) {
  return std::make_unique<SupervisorThread>(feedback_heartbeat_thread, s.heartbeat_context(), s.heartbeat_stop,
                                            s.session_stop);
}
inline std::unique_ptr<SupervisorThread> start_monitor(SupervisedSession& s,
                                                       SourceKind source = SourceKind::TestTone) {
  return std::make_unique<SupervisorThread>(master_clock_graph_health_thread, s.monitor_context(source),
                                            s.monitor_stop, s.session_stop);
}

// Calls `fetch` (which returns a list) until it holds `count` entries or
// `bound` has passed, and as long again as the host stood still meanwhile;
// returns the last list.
template <typename Fetch>
auto wait_for_count(Fetch fetch, size_t count, std::chrono::milliseconds bound) {
  const int64_t from_ns = duv_test::host_stall_clock_ns();
  for (;;) {
    auto found = fetch();
    if (found.size() >= count || !within_bound_past_stalls(from_ns, bound)) return found;
    std::this_thread::sleep_for(20ms);
  }
}

// Logged lines that hold the tag.
inline std::vector<std::string> wait_for_lines(const duv_test::TempDirLogCapture& log, const std::string& tag, size_t count,
                                               std::chrono::milliseconds bound) {
  return wait_for_count([&] { return log.lines_with(tag); }, count, bound);
}

// Emulator events that hold every fragment.
inline std::vector<std::string> wait_for_events(const ReceiverEmulator& emulator,
                                                const std::vector<std::string>& fragments, size_t count,
                                                std::chrono::milliseconds bound) {
  return wait_for_count([&] { return emulator.events(fragments); }, count, bound);
}

// How many of the lines hold `part`.
inline size_t count_with(const std::vector<std::string>& lines, const std::string& part) {
  size_t n = 0;
  for (const std::string& line : lines) n += contains(line, part) ? 1 : 0;
  return n;
}

inline int64_t json_number(const std::string& line, const std::string& key) { return rtp_test::json_int(line, key); }

// The emulator saw `later` at least `at_least_ms` and at most `at_most_ms`
// after `earlier` (their arrival_ns, on the steady clock); a host that stood
// still between them held the later one back by as long as its longest stall.
inline testing::AssertionResult arrived_apart(const std::string& earlier, const std::string& later,
                                              int64_t at_least_ms, int64_t at_most_ms) {
  const int64_t from_ns = json_number(earlier, "arrival_ns");
  const int64_t to_ns = json_number(later, "arrival_ns");
  const int64_t gap_ms = (to_ns - from_ns) / 1'000'000;
  const int64_t stalled_ms = duv_test::longest_host_stall_ns(from_ns, to_ns) / 1'000'000;
  if (gap_ms >= at_least_ms && gap_ms <= at_most_ms + stalled_ms) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "arrived " << gap_ms << " ms apart, not within " << at_least_ms << ".."
                                     << at_most_ms << " ms (+" << stalled_ms << " ms the host stood still); "
                                     << duv_test::host_stalls_text(from_ns, to_ns) << "; "
                                     << duv_test::host_load_text();
}

}  // namespace playback_test
