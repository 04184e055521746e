// The network health shadow: classification order, report line, PT84 age, the
// parked state, and the route monitor fed by real kernel notifications inside
// a user and network namespace that the test creates.
#include "fsm/network_shadow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "platform/net_change_monitor.h"
#include "platform/socket_errors.h"
#include "support/line_check.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace {
using fsm_test::parse_kv_line;

// Holds one action on the shadow as a closure instead of doing it at once. The parameter table is
// built when the suite is registered, long before any session begins, so the calls must wait until
// the test body runs apply().
struct Input {
  const char* what;
  std::function<void()> apply;
};

// Captures by value because the closure outlives this call. With ok true the send time matters
// (3000 against 3001 in the table); with ok false the error number picks the class named in the
// reason.
Input udp(bool ok, int error, uint64_t us) {
  return {"udp", [=] { note_shadow_udp_send(ok, error, us); }};
}
// The default detail reappears after the colon of the failure reason, so the table expects
// "feedback_fail:recv=0". A successful feedback gives plain "feedback_ok" and drops the detail.
Input feedback(bool ok, bool hard, std::string detail = "recv=0") {
  return {"feedback", [=] { note_shadow_feedback(ok, hard, detail); }};
}
// The 8 is the generation that the test body passes to begin_network_shadow_session; change both
// together.
Input streaming() {
  return {"streaming", [] { note_shadow_control_streaming(8); }};
}
// An empty optional leaves the naming of the reason to the shadow; a given name becomes the reason
// as it stands.
Input route(std::optional<std::string> name) {
  return {"route", [=] { note_shadow_route_change(name); }};
}
// Copies the inner Input into the closure, so a temporary such as udp(false, 10054, 10) can be
// passed. It applies the same input n times, which is how the streak limits are reached.
Input repeat(int n, Input in) {
  return {"repeat", [=] {
            for (int i = 0; i < n; ++i) in.apply();
          }};
}

// Expected values describe the shadow after the last input. The transitions field counts changes
// of state since the session began, not inputs, and reason belongs to the last input that set one,
// even if the state stayed put.
struct ShadowCase {
  const char* label;
  std::vector<Input> inputs;
  std::string state;
  uint64_t transitions;
  std::string reason;
};

class ShadowClassification : public ::testing::TestWithParam<ShadowCase> {};

TEST_P(ShadowClassification, FirstRuleThatHoldsSetsTheState) {
  // The shadow is shared by every test in this process. Beginning a session must therefore put
  // counters, streaks, state and reason back to their start, or the zero transitions expected by
  // several cases would fail after another case has run.
  begin_network_shadow_session(8);
  for (const Input& in : GetParam().inputs) in.apply();
  const NetworkShadowSnapshot s = copy_network_shadow_snapshot();
  EXPECT_EQ(network_shadow_state_name(s.state), GetParam().state);
  EXPECT_EQ(s.transitions, GetParam().transitions);
  EXPECT_EQ(s.reason, GetParam().reason);
  EXPECT_EQ(s.generation, 8u);
}

// Limits sit on neighbouring rows: 3000 us is Healthy and 3001 us stays Degraded; 7 failed sends
// are Degraded and 8 give RebuildRecommended; 1, 2 and 3 feedback failures give Degraded,
// ControlSuspect and RebuildRecommended. Transitions follow from that: eight failures and one good
// send go Degraded, RebuildRecommended, Healthy, which is 2. RouteSuspect outranks the feedback
// rules and survives later good inputs, although the reason still moves on to "udp_send_ok". A
// retransmit report classifies only when its failed count is above zero; (5, 5, 0) leaves even the
// reason alone.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ShadowClassification,
    ::testing::Values(
        ShadowCase{"BeginIsDegraded", {}, "Degraded", 0, "session_begin_waiting_for_streaming_evidence"},
        ShadowCase{
            "StreamingWith3000usIsHealthy", {udp(true, 0, 3000), streaming()}, "Healthy", 1, "control_streaming"},
        ShadowCase{
            "StreamingWith3001usStaysDegraded", {udp(true, 0, 3001), streaming()}, "Degraded", 0, "control_streaming"},
        ShadowCase{"SevenFailedSendsDegraded",
                   {repeat(7, udp(false, 10054, 10))},
                   "Degraded",
                   0,
                   "udp_send_fail:socket_failure"},
        ShadowCase{"EightFailedSendsRebuild",
                   {repeat(8, udp(false, 10054, 10))},
                   "RebuildRecommended",
                   1,
                   "udp_send_fail:socket_failure"},
        ShadowCase{"WholeSendClearsStreak",
                   {repeat(8, udp(false, 10051, 10)), udp(true, 0, 3000)},
                   "Healthy",
                   2,
                   "udp_send_ok"},
        ShadowCase{"TimeoutErrorIsUnknownClass", {udp(false, 10060, 10)}, "Degraded", 0, "udp_send_fail:unknown"},
        ShadowCase{"ErrorZeroIsNoneClass", {udp(false, 0, 10)}, "Degraded", 0, "udp_send_fail:none"},
        ShadowCase{"OneFeedbackFailure", {feedback(false, false)}, "Degraded", 0, "feedback_fail:recv=0"},
        ShadowCase{"TwoFeedbackFailures",
                   {feedback(false, false), feedback(false, false)},
                   "ControlSuspect",
                   1,
                   "feedback_fail:recv=0"},
        ShadowCase{"ThreeFeedbackFailures",
                   {repeat(3, feedback(false, false))},
                   "RebuildRecommended",
                   2,
                   "feedback_fail:recv=0"},
        ShadowCase{"HardFailureAtOnce", {feedback(false, true)}, "RebuildRecommended", 1, "feedback_fail:recv=0"},
        ShadowCase{
            "AnsweredFeedbackClears", {feedback(false, true), feedback(true, false)}, "Healthy", 2, "feedback_ok"},
        ShadowCase{"RouteSticks",
                   {route(std::nullopt), feedback(true, false), udp(true, 0, 1)},
                   "RouteSuspect",
                   1,
                   "udp_send_ok"},
        ShadowCase{"RouteBeforeFeedbackRules",
                   {feedback(false, true), route(std::string("windows_interface_change"))},
                   "RouteSuspect",
                   2,
                   "windows_interface_change"},
        ShadowCase{"Pt86FailureClassifies",
                   {{"rtx", [] { note_shadow_rtx_counts(5, 3, 1); }}},
                   "Healthy",
                   1,
                   "pt86_send_failed"},
        ShadowCase{"RtxWithoutFailureDoesNot",
                   {{"rtx", [] { note_shadow_rtx_counts(5, 5, 0); }}},
                   "Degraded",
                   0,
                   "session_begin_waiting_for_streaming_evidence"}),
    [](const auto& info) { return info.param.label; });

// The classifier works on Winsock numbers on every platform, so an errno has to pass through
// winsock_error_code first. The Unknown row shows that a number in the Winsock range, such as
// 10060, is not enough to get a class, and that small or negative values fall through to Unknown
// as well.
TEST(ShadowErrorClass, WinsockNumbersByClassAndErrnoMapping) {
  const std::vector<std::pair<std::vector<int>, SocketErrorClass>> table = {
      {{0}, SocketErrorClass::None},
      {{10004, 10035, 10036, 10055}, SocketErrorClass::RetryablePressure},
      {{10050, 10051, 10052, 10064, 10065}, SocketErrorClass::NetworkPathFailure},
      {{10013, 10022, 10038, 10054, 10058}, SocketErrorClass::SocketFailure},
      {{10060, 10061, 1, -5}, SocketErrorClass::Unknown}};
  for (const auto& [codes, expected] : table) {
    for (int code : codes) EXPECT_EQ(classify_socket_error(code), expected) << code;
  }
  EXPECT_EQ(classify_socket_error(winsock_error_code(ECONNRESET)), SocketErrorClass::SocketFailure);
  EXPECT_EQ(classify_socket_error(winsock_error_code(EPIPE)), SocketErrorClass::SocketFailure);
  EXPECT_EQ(classify_socket_error(winsock_error_code(EHOSTUNREACH)), SocketErrorClass::NetworkPathFailure);
  EXPECT_EQ(classify_socket_error(winsock_error_code(EWOULDBLOCK)), SocketErrorClass::RetryablePressure);
  // An errno outside the mapping comes back unchanged rather than as 0, which would be classed as
  // None and hide the error.
  EXPECT_EQ(winsock_error_code(ENOENT), ENOENT);
}

TEST(ShadowLine, KeysInOrderReasonCutAndCleaned) {
  begin_network_shadow_session(3);
  // The detail is 155 characters long and only its first 120 are kept, not counting the
  // "feedback_fail:" prefix. The tab lies beyond the cut, so this step tests length alone;
  // cleaning is tested by the route name below.
  note_shadow_feedback(false, false, std::string(150, 'x') + "\ttail");
  const NetworkShadowSnapshot s = copy_network_shadow_snapshot();
  EXPECT_EQ(s.reason, "feedback_fail:" + std::string(120, 'x'));
  // Each control character turns into one space and runs are not merged: CR and LF give the two
  // spaces in "a  b c", the tab gives the single one.
  note_shadow_route_change(std::string("a\r\nb\tc"));
  // Without a tag the line uses RC2A_SHADOW. An empty tag is expected to give the same head
  // further down.
  const std::string line = format_network_shadow_line(std::nullopt);
  const auto parsed = parse_kv_line(line);
  ASSERT_TRUE(parsed.has_value()) << line;
  EXPECT_EQ(parsed->head, "duVUrav RC2A_SHADOW");
  std::vector<std::string> keys;
  for (const auto& kv : parsed->pairs) keys.push_back(kv.first);
  // Comparing whole vectors pins the order as well as the names, so a key that is added, dropped
  // or moved in the formatter has to be changed here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"state",
                                            "generation",
                                            "behavior_authority",
                                            "udp_ok",
                                            "udp_fail",
                                            "udp_error_streak",
                                            "udp_last_error",
                                            "udp_error_class",
                                            "udp_send_us_last",
                                            "udp_send_us_max",
                                            "feedback_ok",
                                            "feedback_fail",
                                            "feedback_fail_streak",
                                            "pt84_tx",
                                            "pt84_age_ms",
                                            "pt85_requested",
                                            "pt86_fulfilled",
                                            "pt86_send_failed",
                                            "route_events",
                                            "interface_events",
                                            "route_monitor_active",
                                            "transitions",
                                            "reason"}));
  EXPECT_EQ(parsed->at("behavior_authority"), "false");
  EXPECT_EQ(parsed->at("state"), "RouteSuspect");
  // The parser leaves the quotes on a quoted value, so they are part of the expected text.
  EXPECT_EQ(parsed->at("reason"), "\"a  b c\"");
  EXPECT_EQ(format_network_shadow_line(std::string("")).rfind("duVUrav RC2A_SHADOW: ", 0), 0u);
  // Setting the state directly must apply the same cut as the note functions: 120 characters of
  // reason plus two quotes make the 122 expected below.
  set_network_shadow_state(NetworkShadowState::Healthy, std::string(2000, 'r'));
  const std::string tagged = format_network_shadow_line(std::string("RC2A_SHADOW_FINAL"));
  EXPECT_EQ(parse_kv_line(tagged)->at("reason").size(), 122u);
  // A short reason is set first so that the 1500-character tag alone pushes the line past its
  // limit. The cut then falls inside the tag, which is why only the size is checked and nothing is
  // parsed.
  set_network_shadow_state(NetworkShadowState::Healthy, "r");
  EXPECT_LE(format_network_shadow_line(std::string(1500, 'T')).size(), 1024u);
}

TEST(ShadowPt84, AgeFromTheInjectedClock) {
  begin_network_shadow_session(4);
  // Before any successful send the age is 0, not the 5000 ms that a send time of zero would give.
  EXPECT_EQ(copy_network_shadow_snapshot_at(5'000'000'000).pt84_age_ms, 0u);
  // A failed send must not be counted.
  note_shadow_pt84_sent_at(false, 1'000'000'000);
  EXPECT_EQ(copy_network_shadow_snapshot_at(5'000'000'000).counters.pt84_tx, 0u);
  note_shadow_pt84_sent_at(true, 1'000'000'000);
  // The difference is 250,999,999 ns. Whole milliseconds are cut, not rounded, so the age is 250
  // and not 251.
  const NetworkShadowSnapshot s = copy_network_shadow_snapshot_at(1'250'999'999);
  EXPECT_EQ(s.counters.pt84_tx, 1u);
  EXPECT_EQ(s.pt84_age_ms, 250u);
  // This reading is 1 ms earlier than the send. An unsigned subtraction would wrap to a huge age,
  // so a clock behind the send time has to yield 0.
  EXPECT_EQ(copy_network_shadow_snapshot_at(999'000'000).pt84_age_ms, 0u);
}

TEST(ShadowPark, ParkedCountsButDoesNotClassify) {
  begin_network_shadow_session(5);
  note_shadow_control_streaming(5);
  park_network_shadow(5, std::string("session_shutdown"));
  // The failed send arrives after parking. Its counter and streak still grow, but state and reason
  // must stay as park_network_shadow left them.
  note_shadow_udp_send(false, 10054, 5);
  const NetworkShadowSnapshot s = copy_network_shadow_snapshot();
  EXPECT_EQ(s.state, NetworkShadowState::Parked);
  EXPECT_EQ(s.reason, "session_shutdown");
  EXPECT_EQ(s.counters.udp_fail, 1u);
  EXPECT_EQ(s.counters.udp_error_streak, 1u);
  // Parking an already parked shadow is accepted and replaces the reason; without a name it
  // becomes "parked".
  park_network_shadow(5, std::nullopt);
  EXPECT_EQ(copy_network_shadow_snapshot().reason, "parked");
}

// Only listens on the host: its reasons are checked in the quiet namespace below,
// where no change arrives that the test did not make.
TEST(ShadowRouteMonitor, StartsOnceAndStopsCleanly) {
  begin_network_shadow_session(6);
  // Several rounds show that a stopped monitor can be started again, not just that the first start
  // works.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(start_route_monitor());
    // Starting while already active reports success too, so callers need not track whether the
    // monitor runs.
    EXPECT_TRUE(start_route_monitor());
    EXPECT_TRUE(copy_network_shadow_snapshot().route_monitor_active);
    stop_route_monitor();
    EXPECT_FALSE(copy_network_shadow_snapshot().route_monitor_active);
  }
  // The last round has already stopped the monitor, so this checks that a stop with nothing
  // running returns.
  stop_route_monitor();
}

// ---- Kernel notifications inside a namespace of the test's own ----

// One change made in the namespace, and which counter must grow.
struct NetStep {
  std::string name;
  // Arguments for the ip command, without the program name.
  std::vector<std::string> args;
  // True if route_events must grow, false if interface_events must.
  bool route_counter;
};

// The child's whole run; reports one "key=value" line per step on `out`.
std::string namespace_run() {
  std::ostringstream out;
  // The parent looks for generation 42 in the report line, which ties that line to this run.
  begin_network_shadow_session(42);
  note_shadow_control_streaming(42);
  if (!start_route_monitor()) return "error=route monitor did not start\n";
  // Must be read before any other input, since each note may overwrite the reason.
  const bool started_reason = copy_network_shadow_snapshot().reason == "windows_route_monitor_started";
  // Replaces the start reason on purpose. If the second start below announced itself again, the
  // reason would no longer be "feedback_ok".
  note_shadow_feedback(true, false, "");
  const bool second_start_quiet =
      start_route_monitor() && copy_network_shadow_snapshot().reason == "feedback_ok";
  out << "step=start_reasons ran=" << started_reason << " counted=" << second_start_quiet << "\n";
  // The order matters: the address needs the link, the routes need the link up, and a route can
  // only be deleted after it was added. Taking the link down comes last because that would remove
  // its routes.
  const std::vector<NetStep> steps = {
      {"veth_added", {"link", "add", "duvt0", "type", "veth", "peer", "name", "duvt1"}, false},
      {"address_added", {"addr", "add", "10.200.0.1/24", "dev", "duvt0"}, false},
      {"veth_up", {"link", "set", "duvt0", "up"}, false},
      {"route_added", {"route", "add", "10.201.0.0/24", "dev", "duvt0"}, true},
      {"route_removed", {"route", "del", "10.201.0.0/24", "dev", "duvt0"}, true},
      {"veth_down", {"link", "set", "duvt0", "down"}, false},
  };
  for (const NetStep& step : steps) {
    // Taken before the command runs, since the notification can be counted before run_ip returns.
    const NetworkShadowSnapshot before = copy_network_shadow_snapshot();
    const bool ran = run_ip(step.args).empty();
    // Notifications arrive on their own time, so the counter is polled. The test is for growth and
    // not for an exact number, because one command can cause several notifications.
    const bool counted = duv_test::wait_until(
        [&] {
          const NetworkShadowSnapshot now = copy_network_shadow_snapshot();
          return step.route_counter ? now.counters.route_events > before.counters.route_events
                                    : now.counters.interface_events > before.counters.interface_events;
        },
        std::chrono::seconds(10));
    out << "step=" << step.name << " ran=" << ran << " counted=" << counted << "\n";
  }
  // Written while the monitor still runs, as the parent expects route_monitor_active=true. The
  // "line " prefix keeps it apart from the step rows.
  out << "line " << format_network_shadow_line(std::string("RC2A_SHADOW_FINAL")) << "\n";
  stop_route_monitor();
  const bool active_after_stop = copy_network_shadow_snapshot().route_monitor_active;
  const bool restarted = start_route_monitor();
  // The baseline for the restarted monitor; counts from the first run must not pass for new ones.
  const uint64_t routes = copy_network_shadow_snapshot().counters.route_events;
  // The peer must be up before a route can go through it. Both results are dropped because a
  // failed command shows up as counted=0.
  static_cast<void>(run_ip({"link", "set", "duvt1", "up"}));
  static_cast<void>(run_ip({"route", "add", "10.202.0.0/24", "dev", "duvt1"}));
  const bool counted_again = duv_test::wait_until(
      [&] { return copy_network_shadow_snapshot().counters.route_events > routes; }, std::chrono::seconds(10));
  stop_route_monitor();
  // Here "ran" joins two checks: the flag was off after the stop, and the second start succeeded.
  out << "step=restart ran=" << (restarted && !active_after_stop) << " counted=" << counted_again << "\n";
  return out.str();
}

// A route monitor whose callback is held busy while thousands of routes
// change: the kernel drops notifications (the socket's buffer overruns), and
// the monitor must count that, report it as a change and keep monitoring, also
// past a callback that throws.
std::string overrun_run() {
  std::ostringstream out;
  const duv_test::ScopedTempCwd dir;  // for the batch file
  if (!run_ip({"link", "add", "duvt0", "type", "veth", "peer", "name", "duvt1"}).empty() ||
      !run_ip({"link", "set", "duvt0", "up"}).empty()) {
    return "error=veth setup failed\n";
  }
  // Guards released and throw_next. All these locals are declared before the monitor and so are
  // destroyed after its handle, which matters because the callback holds them by reference.
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  bool throw_next = false;
  // Atomic because the polling below reads it without taking the mutex.
  std::atomic<uint64_t> calls{0};
  NetChangeHandle monitor = subscribe_net_changes(NetChangeKind::Route, [&](NetChangeKind) {
    std::unique_lock<std::mutex> lock(mutex);
    // Counted before the wait, so the test can tell that a callback has entered and is being held.
    ++calls;
    released_cv.wait(lock, [&] { return released; });
    if (throw_next) {
      // Cleared before throwing so that exactly one call fails; the check for callback_failures ==
      // 1 depends on it.
      throw_next = false;
      throw std::runtime_error("callback failed");
    }
  });
  if (!monitor) return "error=no monitor\n";
  const auto route_change = [&](int n) {
    return run_ip({"route", "add", "10.230." + std::to_string(n) + ".0/24", "dev", "duvt0"}).empty();
  };
  // Waits until the callback is really inside its hold. If the burst started earlier, the monitor
  // could keep up and nothing would be dropped.
  const bool first = route_change(0) && duv_test::wait_until([&] { return calls >= 1; }, std::chrono::seconds(10));
  // The callback is now held: 4000 more changes arrive meanwhile.
  std::ofstream batch("routes.batch");
  // Dividing by 250 keeps both octets valid and every address distinct: i = 3999 gives
  // 10.231.15.249.
  for (int i = 0; i < 4000; ++i) batch << "route add 10.231." << i / 250 << "." << i % 250 << "/32 dev duvt0\n";
  // Flushes the file, so that ip reads all 4000 lines.
  batch.close();
  const bool burst = run_ip({"-batch", "routes.batch"}).empty();
  {
    // Both flags change under one lock, so the held callback wakes to see them together and is the
    // call that throws.
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    throw_next = true;
  }
  released_cv.notify_all();
  const bool overrun_counted =
      duv_test::wait_until([&] { return net_change_monitor_counts(monitor).overruns >= 1; }, std::chrono::seconds(10));
  const bool failure_counted = duv_test::wait_until(
      [&] { return net_change_monitor_counts(monitor).callback_failures == 1; }, std::chrono::seconds(10));
  // Still monitoring: one more change arrives.
  const auto quiet = [&] {
    // Quiet means no callback for 300 ms. The count is copied first because calls keeps changing.
    const uint64_t seen = calls;
    return !duv_test::wait_until([&] { return calls != seen; }, std::chrono::milliseconds(300));
  };
  // Repeats the quiet window until the backlog has drained; a late callback from the burst could
  // otherwise be taken for the change made next.
  const bool settled = duv_test::wait_until(quiet, std::chrono::seconds(20));
  const uint64_t before = calls;
  const bool after = route_change(1) && duv_test::wait_until([&] { return calls > before; }, std::chrono::seconds(10));
  out << "first=" << first << " burst=" << burst << " overrun_counted=" << overrun_counted
      << " failure_counted=" << failure_counted << " settled=" << settled << " change_after=" << after << "\n";
  return out.str();
}

TEST(ShadowRouteMonitorNamespace, CountsVethAndRouteChangesFromTheKernel) {
  // The child hands back text and an exit code, and the checks are made here in the parent
  // process.
  const NamespaceRun run = run_in_network_namespace(namespace_run, std::chrono::seconds(90));
  ASSERT_TRUE(run.created) << run.report
                           << " (it needs unprivileged user namespaces, e.g. kernel.unprivileged_userns_clone=1)";
  ASSERT_EQ(run.exit_code, 0) << run.report;
  const std::string& report = run.report;
  ASSERT_NE(report.rfind("error=", 0), 0u) << "the namespace test could not run: " << report;
  std::istringstream in(report);
  std::string row;
  int steps = 0;
  std::string shadow_line;
  while (std::getline(in, row)) {
    if (row.rfind("line ", 0) == 0) {
      shadow_line = row.substr(5);
      continue;
    }
    // The rows carry pairs only, so a dummy head "x" is put in front for the parser.
    const auto parsed = parse_kv_line("x: " + row);
    ASSERT_TRUE(parsed.has_value()) << row;
    EXPECT_EQ(parsed->at("ran"), "1") << row;
    EXPECT_EQ(parsed->at("counted"), "1") << row;
    ++steps;
  }
  // One start row, six steps and one restart row. Without this count a report that broke off early
  // would pass.
  EXPECT_EQ(steps, 8) << report;
  const auto line = parse_kv_line(shadow_line);
  ASSERT_TRUE(line.has_value()) << shadow_line;
  EXPECT_EQ(line->head, "duVUrav RC2A_SHADOW_FINAL");
  EXPECT_EQ(line->at("state"), "RouteSuspect");
  EXPECT_EQ(line->at("route_monitor_active"), "true");
  EXPECT_EQ(line->at("behavior_authority"), "false");
  EXPECT_EQ(line->at("generation"), "42");
}

TEST(NetChangeMonitorNamespace, AnOverrunIsCountedAndMonitoringGoesOnPastAThrowingCallback) {
  const NamespaceRun run = run_in_network_namespace(overrun_run, std::chrono::seconds(90));
  ASSERT_TRUE(run.created) << run.report;
  ASSERT_EQ(run.exit_code, 0) << run.report;
  const std::string& report = run.report;
  ASSERT_NE(report.rfind("error=", 0), 0u) << "the namespace test could not run: " << report;
  // Only the first line holds the results. If there is no newline, substr takes the whole report.
  const auto parsed = parse_kv_line("x: " + report.substr(0, report.find('\n')));
  ASSERT_TRUE(parsed.has_value()) << report;
  for (const char* key : {"first", "burst", "overrun_counted", "failure_counted", "settled", "change_after"}) {
    EXPECT_EQ(parsed->at(key), "1") << key << " in " << report;
  }
}

}  // namespace
