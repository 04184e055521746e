#pragma once
// The serializer inside the control session: what the session with the
// receiver is doing now, the generation of each armed session, and the two
// flags that keep its last requests in order (no /feedback once shutdown has
// begun, one TEARDOWN per generation). The caller holds
// g_state.control_session_mutex; each operation appends its lines to `lines`.
#include <string>

#include "session/control_session.h"

// "Idle", "Pairing", ... "Parked"; "Unknown" for any other value.
[[nodiscard]] const char* serializer_phase_name(SerializerPhase phase);
[[nodiscard]] const char* serializer_phase_name(int32_t phase);
// New generation, both flags cleared, phase Pairing; waits for a request in flight.
void arm_session_serializer(ControlSession& session, std::string& lines);
// First call of a generation: phase Stopping and the shadow parked; later
// calls only report that shutdown is already active.
void shutdown_session_serializer(ControlSession& session, std::string& lines);
void mark_serializer_streaming(ControlSession& session, std::string& lines);
void mark_serializer_recovering(ControlSession& session, std::string& lines);
// Phase name read under state_mutex.
[[nodiscard]] std::string current_phase_name(ControlSession& session);
