#pragma once
// One-line reports of a receiver session: the control session summary, the
// pairing bootstrap proof and the session health report. Each formats a record
// its caller owns (and has locked or copied) and returns one text without a
// line feed; none takes a lock.
#include <string>

#include "control/hkp_client.h"
#include "core/transport_chain_proof.h"
#include "playback/session_health.h"
#include "session/control_session.h"

// The caller holds the control-session mutex; the session's proof is read
// under its proof mutex.
[[nodiscard]] std::string format_control_session_summary(ControlSession& session);
[[nodiscard]] std::string format_hkp_bootstrap_proof(const HkpBootstrapProof& proof, const std::string& prefix);
[[nodiscard]] std::string format_session_health_report(const SessionHealthSnapshot& health, const std::string& prefix);
