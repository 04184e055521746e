#pragma once
// The network health shadow: one process-wide, observe-only record of how the
// network path of the current receiver session behaves (UDP audio sends,
// /feedback results, PT84/PT85/PT86 counts, interface and route changes),
// classified as Parked, Healthy, Degraded, ControlSuspect, RouteSuspect or
// RebuildRecommended. Nothing reads it to decide anything; every report line
// says behavior_authority=false.
//
// Reached from many threads (RTP sender, PT84 senders, retransmit listener,
// /feedback paths, the change-notification threads, the serializer, the health
// monitor). One mutex guards every field; every operation holds it for its
// whole duration and takes no other lock, except stop_route_monitor, which ends
// the notification threads only after releasing it.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net_change_monitor.h"

enum class NetworkShadowState : uint8_t {
  Parked = 0,
  Healthy = 1,
  Degraded = 2,
  ControlSuspect = 3,
  RouteSuspect = 4,
  RebuildRecommended = 5,
};

enum class SocketErrorClass : uint8_t {
  None = 0,
  RetryablePressure = 1,
  NetworkPathFailure = 2,
  SocketFailure = 3,
  Unknown = 4,
};

// What one observed session counts; a session begin clears it whole.
struct NetworkShadowCounters {
  uint64_t udp_ok = 0;
  uint64_t udp_fail = 0;
  uint64_t udp_error_streak = 0;
  uint64_t udp_send_us_last = 0;
  uint64_t udp_send_us_max = 0;
  uint32_t udp_last_error = 0;  // Winsock number
  SocketErrorClass udp_error_class = SocketErrorClass::None;
  uint64_t feedback_ok = 0;
  uint64_t feedback_fail = 0;
  uint64_t feedback_fail_streak = 0;
  uint64_t pt84_tx = 0;
  uint64_t pt85_requested = 0;
  uint64_t pt86_fulfilled = 0;
  uint64_t pt86_send_failed = 0;
  uint64_t route_events = 0;
  uint64_t interface_events = 0;
};

struct NetworkHealthShadow {
  std::mutex mutex;
  NetworkShadowState state = NetworkShadowState::Parked;
  uint64_t generation = 0;
  NetworkShadowCounters counters;
  uint64_t transitions = 0;
  bool route_monitor_active = false;
  std::string reason;
  int64_t last_pt84_time = 0;  // steady-clock ns; 0 = none this session
  NetChangeHandle interface_notification;
  NetChangeHandle route_notification;
};

struct NetworkShadowSnapshot {
  NetworkShadowState state = NetworkShadowState::Parked;
  uint64_t generation = 0;
  NetworkShadowCounters counters;
  uint64_t pt84_age_ms = 0;
  uint64_t transitions = 0;
  bool route_monitor_active = false;
  std::string reason;
};

[[nodiscard]] const char* network_shadow_state_name(NetworkShadowState state);
[[nodiscard]] const char* socket_error_class_name(SocketErrorClass error_class);
// Class of a Winsock error number; 0 is none.
[[nodiscard]] SocketErrorClass classify_socket_error(int winsock_error);

// The single instance, built on first use; lives until the process ends.
[[nodiscard]] NetworkHealthShadow& network_shadow_instance();

void begin_network_shadow_session(uint64_t generation);
void note_shadow_control_streaming(uint64_t generation);
void note_shadow_feedback(bool ok, bool hard, const std::string& detail);
void note_shadow_pt84_sent(bool sent);
// As note_shadow_pt84_sent with the steady-clock time given in nanoseconds.
void note_shadow_pt84_sent_at(bool sent, int64_t steady_now_ns);
void note_shadow_rtx_counts(uint64_t requested, uint64_t fulfilled, uint64_t send_failed);
void note_shadow_udp_send(bool ok, int winsock_error, uint64_t send_us);
void note_shadow_route_change(const std::optional<std::string>& name);
void park_network_shadow(uint64_t generation, const std::optional<std::string>& reason);
void set_network_shadow_state(NetworkShadowState state, const std::string& reason);
// Subscribes to interface and route changes unless already active; true when
// at least one subscription is active.
bool start_route_monitor();
void stop_route_monitor();
// The two notification callbacks; each notification counts one change.
void on_ip_interface_change();
void on_ip_route_change();

[[nodiscard]] NetworkShadowSnapshot copy_network_shadow_snapshot();
// As copy_network_shadow_snapshot with the steady-clock time given in nanoseconds.
[[nodiscard]] NetworkShadowSnapshot copy_network_shadow_snapshot_at(int64_t steady_now_ns);
// "duVUrav <tag>: state=... behavior_authority=false ... reason=\"...\"", at most
// 1024 characters, no line feed; "RC2A_SHADOW" when the tag is absent or empty.
[[nodiscard]] std::string format_network_shadow_line(const std::optional<std::string>& tag);
