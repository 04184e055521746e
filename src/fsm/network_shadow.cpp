/*
 * Keeps one process-wide record of network health and derives a state from its counters. Callers
 * report sends, feedback results and route changes; each report updates counters under the
 * record's mutex, and those that bear on health then rerun a single classification rule. A session
 * begins by clearing the counters, and parking freezes the state against that rule while the
 * counters go on counting. Windows change notifications feed in the same way from their own
 * threads. Readers get a copy made under the lock, and the report line is built from that copy
 * after the lock is released.
 */
#include "fsm/network_shadow.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "core/text.h"
#include "fsm/machine_pattern.h"

namespace {
constexpr size_t kReasonLimit = 120;
constexpr size_t kLineLimit = 1024;

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Every function below expects the caller to hold the shadow's mutex.
void set_state_locked(NetworkHealthShadow& s, NetworkShadowState state, const std::string& reason) {
  // Only a real change counts as a transition, but the reason is replaced each time, so it names
  // the latest event rather than the one that caused the state.
  if (state != s.state) {
    ++s.transitions;
    s.state = state;
  }
  s.reason = reason;
}

void classify_locked(NetworkHealthShadow& s, const std::string& reason) {
  // Parked is left only through begin_network_shadow_session or set_network_shadow_state. Late
  // reports therefore cannot revive a parked session, nor overwrite its reason.
  if (s.state == NetworkShadowState::Parked) return;
  NetworkShadowState next = NetworkShadowState::Healthy;
  // The tests run in order of precedence and the first match wins. Route and interface counts fall
  // only at session begin, so after one such event this rule keeps giving RouteSuspect for the
  // rest of the session. Otherwise the streaks decide: feedback failures of 1, 2 and 3 give
  // Degraded, ControlSuspect and RebuildRecommended, while UDP errors stay Degraded from 1 to 7
  // and reach RebuildRecommended at 8. A last send above 3000 us is Degraded even if it succeeded,
  // and the next quick send can undo that.
  if (s.counters.route_events > 0 || s.counters.interface_events > 0) {
    next = NetworkShadowState::RouteSuspect;
  } else if (s.counters.feedback_fail_streak >= 3 || s.counters.udp_error_streak >= 8) {
    next = NetworkShadowState::RebuildRecommended;
  } else if (s.counters.feedback_fail_streak >= 2) {
    next = NetworkShadowState::ControlSuspect;
  } else if (s.counters.feedback_fail_streak > 0 || s.counters.udp_error_streak > 0 ||
             s.counters.udp_send_us_last > 3000) {
    next = NetworkShadowState::Degraded;
  }
  set_state_locked(s, next, reason);
}

void clear_counters_locked(NetworkHealthShadow& s) {
  s.counters = NetworkShadowCounters{};
  s.transitions = 0;
  // Zero means that no PT84 send has been recorded, and the snapshot then reports an age of 0.
  s.last_pt84_time = 0;
}

std::string report_reason(const std::string& reason) {
  // Cuts before replacing, and each control character becomes one space, so the length stays
  // within the limit and the report remains a single line.
  std::string out = reason.substr(0, kReasonLimit);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\t' || c == '\n'; }, ' ');
  return out;
}
}  // namespace

const char* network_shadow_state_name(NetworkShadowState state) {
  static constexpr std::array<const char*, 6> kNames = {"Parked",         "Healthy",      "Degraded",
                                                        "ControlSuspect", "RouteSuspect", "RebuildRecommended"};
  return enum_name_from(kNames, state);
}

const char* socket_error_class_name(SocketErrorClass error_class) {
  switch (error_class) {
    case SocketErrorClass::None: return "none";
    case SocketErrorClass::RetryablePressure: return "retryable_pressure";
    case SocketErrorClass::NetworkPathFailure: return "network_path_failure";
    case SocketErrorClass::SocketFailure: return "socket_failure";
    default: return "unknown";
  }
}

// The class is kept for the report only. Every failed send lengthens the error streak by one,
// whichever class it falls in, so this mapping does not influence the health state.
SocketErrorClass classify_socket_error(int winsock_error) {
  switch (winsock_error) {
    case 0: return SocketErrorClass::None;
    case 10004:
    case 10035:
    case 10036:
    case 10055: return SocketErrorClass::RetryablePressure;
    case 10050:
    case 10051:
    case 10052:
    case 10064:
    case 10065: return SocketErrorClass::NetworkPathFailure;
    case 10013:
    case 10022:
    case 10038:
    case 10054:
    case 10058: return SocketErrorClass::SocketFailure;
    default: return SocketErrorClass::Unknown;
  }
}

// The local static is built on first use, and C++ makes that construction thread-safe, so reports
// from several threads share one record.
NetworkHealthShadow& network_shadow_instance() {
  static NetworkHealthShadow g_network_health_shadow;
  return g_network_health_shadow;
}

void begin_network_shadow_session(uint64_t generation) {
  try {  // an observer must never disturb the serializer that arms it
    NetworkHealthShadow& s = network_shadow_instance();
    std::lock_guard<std::mutex> lock(s.mutex);
    clear_counters_locked(s);
    s.generation = generation;
    // Written directly instead of through set_state_locked, so the transition count starts at 0.
    // This also leaves Parked. The first classification with clean counters then moves to Healthy
    // as transition 1.
    s.state = NetworkShadowState::Degraded;
    s.reason = "session_begin_waiting_for_streaming_evidence";
  } catch (...) {
  }
}

void note_shadow_control_streaming(uint64_t generation) {
  NetworkHealthShadow& s = network_shadow_instance();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.generation = generation;
  classify_locked(s, "control_streaming");
}

void note_shadow_feedback(bool ok, bool hard, const std::string& detail) {
  NetworkHealthShadow& s = network_shadow_instance();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (ok) {
    ++s.counters.feedback_ok;
    s.counters.feedback_fail_streak = 0;
  } else {
    ++s.counters.feedback_fail;
    ++s.counters.feedback_fail_streak;
  }
  // Lifts the streak to at least 3, so a single hard failure goes from 0 to 1 to 3 and meets the
  // RebuildRecommended threshold at once. A longer streak is kept.
  if (hard) s.counters.feedback_fail_streak = std::max<uint64_t>(s.counters.feedback_fail_streak, 3);
  // The stored reason can be 14 characters of prefix plus 120 of detail; the report cuts the whole
  // to 120, which leaves 106 of the detail visible.
  classify_locked(s, ok ? std::string("feedback_ok") : "feedback_fail:" + detail.substr(0, kReasonLimit));
}

void note_shadow_pt84_sent(bool sent) { note_shadow_pt84_sent_at(sent, steady_now_ns()); }

// The parameter hides the function of the same name, so the body uses the caller's time. It must
// come from the same clock as the time given to the snapshot, or the age means nothing. The health
// state is not touched.
void note_shadow_pt84_sent_at(bool sent, int64_t steady_now_ns) {
  if (!sent) return;
  try {  // the PT84 senders go on whatever happens here
    NetworkHealthShadow& s = network_shadow_instance();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.counters.pt84_tx;
    s.last_pt84_time = steady_now_ns;
  } catch (...) {
  }
}

void note_shadow_rtx_counts(uint64_t requested, uint64_t fulfilled, uint64_t send_failed) {
  NetworkHealthShadow& s = network_shadow_instance();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.counters.pt85_requested += requested;
  s.counters.pt86_fulfilled += fulfilled;
  s.counters.pt86_send_failed += send_failed;
  // The retransmission counts are not inputs of the rule. A failed send reruns it on the existing
  // streaks and route counts and records the reason.
  if (send_failed != 0) classify_locked(s, "pt86_send_failed");
}

void note_shadow_udp_send(bool ok, int winsock_error, uint64_t send_us) {
  NetworkHealthShadow& s = network_shadow_instance();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Time is stored before the result is looked at, so failed sends count towards the last and
  // maximum values too, and the rule sees the current send.
  s.counters.udp_send_us_last = send_us;
  s.counters.udp_send_us_max = std::max(s.counters.udp_send_us_max, send_us);
  if (ok) {
    ++s.counters.udp_ok;
    s.counters.udp_error_streak = 0;
    s.counters.udp_last_error = 0;
    s.counters.udp_error_class = SocketErrorClass::None;
    classify_locked(s, "udp_send_ok");
    return;
  }
  ++s.counters.udp_fail;
  ++s.counters.udp_error_streak;
  s.counters.udp_last_error = static_cast<uint32_t>(winsock_error);
  s.counters.udp_error_class = classify_socket_error(winsock_error);
  classify_locked(s, std::string("udp_send_fail:") + socket_error_class_name(s.counters.udp_error_class));
}

void note_shadow_route_change(const std::optional<std::string>& name) {
  // A missing name becomes "route" and so counts as a route event. The same text ends up as the
  // reason.
  const std::string text = name.value_or("route");
  NetworkHealthShadow& s = network_shadow_instance();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (text.find("interface") != std::string::npos) {
    ++s.counters.interface_events;
  } else {
    ++s.counters.route_events;
  }
  classify_locked(s, text);
}

void park_network_shadow(uint64_t generation, const std::optional<std::string>& reason) {
  NetworkHealthShadow& s = network_shadow_instance();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.generation = generation;
  set_state_locked(s, NetworkShadowState::Parked, reason.value_or("parked"));
}

// Sets the state without consulting the counters. Unless it is Parked, the next report that runs
// the rule may replace it.
void set_network_shadow_state(NetworkShadowState state, const std::string& reason) {
  NetworkHealthShadow& s = network_shadow_instance();
  std::lock_guard<std::mutex> lock(s.mutex);
  set_state_locked(s, state, reason);
}

void on_ip_interface_change() { note_shadow_route_change(std::string("windows_interface_change")); }
void on_ip_route_change() { note_shadow_route_change(std::string("windows_route_change")); }

bool start_route_monitor() {
  NetworkHealthShadow& s = network_shadow_instance();
  std::lock_guard<std::mutex> lock(s.mutex);
  // One working subscription is enough to count as active, so a later call returns here without
  // retrying the other. Call stop_route_monitor first to subscribe afresh.
  if (s.route_monitor_active) return true;
  // The callbacks take the shadow's mutex on their own threads; no
  // notification is delivered for the state at subscription, so none runs
  // inside this call.
  s.interface_notification =
      subscribe_net_changes(NetChangeKind::Interface, [](NetChangeKind) { on_ip_interface_change(); });
  s.route_notification = subscribe_net_changes(NetChangeKind::Route, [](NetChangeKind) { on_ip_route_change(); });
  s.route_monitor_active = s.interface_notification != nullptr || s.route_notification != nullptr;
  s.reason = s.route_monitor_active ? "windows_route_monitor_started" : "windows_route_monitor_start_failed";
  return s.route_monitor_active;
}

void stop_route_monitor() {
  // Declared outside the locked block so that the handles outlive the lock. Releasing them under
  // it could deadlock, with this thread waiting for a callback that waits for the mutex.
  NetChangeHandle interface_handle;
  NetChangeHandle route_handle;
  {
    NetworkHealthShadow& s = network_shadow_instance();
    std::lock_guard<std::mutex> lock(s.mutex);
    interface_handle = std::move(s.interface_notification);
    route_handle = std::move(s.route_notification);
    s.route_monitor_active = false;
  }
  // Ending a subscription joins its thread, whose callback takes the mutex.
  interface_handle.reset();
  route_handle.reset();
}

NetworkShadowSnapshot copy_network_shadow_snapshot() { return copy_network_shadow_snapshot_at(steady_now_ns()); }

NetworkShadowSnapshot copy_network_shadow_snapshot_at(int64_t steady_now_ns) {
  NetworkHealthShadow& s = network_shadow_instance();
  std::lock_guard<std::mutex> lock(s.mutex);
  NetworkShadowSnapshot out;
  out.state = s.state;
  out.generation = s.generation;
  out.counters = s.counters;
  // A clock reading before the recorded send gives 0, not a huge unsigned age.
  const int64_t age_ms = s.last_pt84_time != 0 ? (steady_now_ns - s.last_pt84_time) / 1000000 : 0;
  out.pt84_age_ms = age_ms > 0 ? static_cast<uint64_t>(age_ms) : 0;
  out.transitions = s.transitions;
  out.route_monitor_active = s.route_monitor_active;
  out.reason = s.reason;
  return out;
}

std::string format_network_shadow_line(const std::optional<std::string>& tag) {
  const NetworkShadowSnapshot snap = copy_network_shadow_snapshot();
  std::string line = "duVUrav ";
  // A missing tag and an empty one both fall back to the default.
  line.append(tag && !tag->empty() ? *tag : std::string("RC2A_SHADOW"));
  line.append(": state=").append(network_shadow_state_name(snap.state));
  auto num = [&line](const char* key, uint64_t value) {
    line.append(" ").append(key).append("=").append(std::to_string(value));
  };
  num("generation", snap.generation);
  line.append(" behavior_authority=false");
  num("udp_ok", snap.counters.udp_ok);
  num("udp_fail", snap.counters.udp_fail);
  num("udp_error_streak", snap.counters.udp_error_streak);
  num("udp_last_error", snap.counters.udp_last_error);
  line.append(" udp_error_class=").append(socket_error_class_name(snap.counters.udp_error_class));
  num("udp_send_us_last", snap.counters.udp_send_us_last);
  num("udp_send_us_max", snap.counters.udp_send_us_max);
  num("feedback_ok", snap.counters.feedback_ok);
  num("feedback_fail", snap.counters.feedback_fail);
  num("feedback_fail_streak", snap.counters.feedback_fail_streak);
  num("pt84_tx", snap.counters.pt84_tx);
  num("pt84_age_ms", snap.pt84_age_ms);
  num("pt85_requested", snap.counters.pt85_requested);
  num("pt86_fulfilled", snap.counters.pt86_fulfilled);
  num("pt86_send_failed", snap.counters.pt86_send_failed);
  num("route_events", snap.counters.route_events);
  num("interface_events", snap.counters.interface_events);
  line.append(" route_monitor_active=").append(bool_text(snap.route_monitor_active));
  num("transitions", snap.transitions);
  line.append(" reason=").append(quoted(report_reason(snap.reason)));
  // The reason stands last, so an overlong line loses its end, closing quote included, before any
  // counter is cut.
  if (line.size() > kLineLimit) line.resize(kLineLimit);
  return line;
}
