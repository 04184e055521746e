/*
 * Moves the serializer through its phases and keeps the network shadow and the route monitor in
 * step with them. Arming opens a generation and starts the monitor; shutdown parks the shadow
 * under that generation and stops the monitor. The two marks in between change the phase and leave
 * the generation and both flags alone. Phase changes and their log lines are made under
 * state_mutex.
 */
#include "session/session_serializer.h"

#include <array>

#include "fsm/machine_pattern.h"
#include "fsm/network_shadow.h"

namespace {
// Names are found by position, so the order must follow the values of SerializerPhase; a new phase
// needs its name at the matching place.
constexpr std::array<const char*, 11> kPhaseNames = {"Idle",     "Pairing",      "SetupRecord", "Streaming",
                                                     "Degraded", "Recovering",   "Faulted",     "Stopping",
                                                     "TeardownSent", "Closed",   "Parked"};

std::string generation_text(const ControlSession& session) { return std::to_string(session.generation.load()); }
}  // namespace

const char* serializer_phase_name(SerializerPhase phase) { return enum_name_from(kPhaseNames, phase); }

// The cast checks no range; a code outside the table is caught by the lookup and comes out as
// "Unknown".
const char* serializer_phase_name(int32_t phase) {
  return serializer_phase_name(static_cast<SerializerPhase>(phase));
}

// Locks state_mutex, so the operations below, which already hold it, call serializer_phase_name
// directly.
std::string current_phase_name(ControlSession& session) {
  std::lock_guard<std::mutex> lock(session.state_mutex);
  return serializer_phase_name(session.phase);
}

void arm_session_serializer(ControlSession& session, std::string& lines) {
  // request_mutex is taken first and state_mutex second; code that needs both must keep this order
  // or risk a deadlock.
  std::lock_guard<std::mutex> request(session.request_mutex);
  std::lock_guard<std::mutex> state(session.state_mutex);
  // fetch_add returns the old value: with 4 stored it returns 4, and both the counter and this
  // local become 5.
  const uint64_t generation = session.generation.fetch_add(1) + 1;
  session.shutdown_in_progress.store(false);
  session.teardown_sent.store(false);
  session.phase = SerializerPhase::Pairing;
  session.proof.m6 = false;
  session.proof.m6_text = "zeVAdez session serializer armed; initial encrypted /feedback not yet sent";
  begin_network_shadow_session(generation);
  (void)start_route_monitor();
  lines += format_network_shadow_line("RC2A_SHADOW_SESSION_START") + "\n";
  lines += "zeVAdez SESSION_SERIALIZER_BEGIN: generation=" + std::to_string(generation) +
           " phase=Pairing shutdown_in_progress=false teardown_sent=false stale_stop_flags_cleared_by_main=true "
           "rtsp_control_mutex=enabled\n";
}

void shutdown_session_serializer(ControlSession& session, std::string& lines) {
  std::lock_guard<std::mutex> lock(session.state_mutex);
  // Test and set in one step, so of two callers just one sees false and goes on. Arming clears the
  // flag again.
  if (session.shutdown_in_progress.exchange(true)) {
    lines += "zeVAdez SESSION_SERIALIZER_SHUTDOWN_ALREADY_ACTIVE: generation=" + generation_text(session) +
             " phase=" + serializer_phase_name(session.phase) + "\n";
    return;
  }
  session.phase = SerializerPhase::Stopping;
  // Written before parking, so the line shows the shadow as the session left it.
  lines += format_network_shadow_line("RC2A_SHADOW_FINAL") + "\n";
  park_network_shadow(session.generation.load(), std::string("session_shutdown"));
  stop_route_monitor();
  lines += "zeVAdez SESSION_SERIALIZER_SHUTDOWN_BEGIN: generation=" + generation_text(session) +
           " phase=Stopping feedback_suppressed_after_this_point=true teardown_must_serialize_with_feedback=true\n";
}

// Sets the phase without checking the one before; keeping the order of calls is up to the caller.
void mark_serializer_streaming(ControlSession& session, std::string& lines) {
  std::lock_guard<std::mutex> lock(session.state_mutex);
  session.phase = SerializerPhase::Streaming;
  note_shadow_control_streaming(session.generation.load());
  lines += "zeVAdez SESSION_SERIALIZER_STREAMING: generation=" + generation_text(session) +
           " phase=Streaming encrypted_rtsp_single_owner=true\n";
}

void mark_serializer_recovering(ControlSession& session, std::string& lines) {
  std::lock_guard<std::mutex> lock(session.state_mutex);
  session.phase = SerializerPhase::Recovering;
  lines += "zeVAdez SESSION_SERIALIZER_RECOVERING: generation=" + generation_text(session) +
           " phase=Recovering reason=rtsp_liveness_failure stale_session_rebuild_pending=true "
           "rtp_clock_preserved_until_close=true\n";
}
