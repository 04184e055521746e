/*
 * Tracks how far an RTSP session has come and refuses steps taken out of order. The path runs
 * Disconnected, Connected, Paired, SetupPhase1, Ready, Playing, with RECORD accepted while Ready;
 * teardown can be entered from every state, and a reset starts over. Each public function takes
 * the machine's mutex once and works on the state and the proof flags under it. A refusal changes
 * no state and appends a reject line.
 */
#include "session/rtsp_session_machine.h"

#include <array>

#include "core/text.h"
#include "fsm/machine_pattern.h"

namespace {

using Lock = std::lock_guard<std::mutex>;

// The names stand in the order of the RtspSessionState values; a new state needs its name at the
// same position.
constexpr std::array<const char*, 8> kStateNames = {"Disconnected", "Connected", "Paired",  "SetupPhase1",
                                                    "Ready",        "Playing",   "Paused",  "TearingDown"};
constexpr const char* kTransitionTag = "zeVAdez BETA1_TARN_RTSP_STATE_TRANSITION: ";
constexpr const char* kRejectTag = "zeVAdez BETA1_TARN_RTSP_STATE_REJECT: ";

const char* name_of(RtspSessionState s) { return rtsp_session_state_name(s); }

std::string ids(const TarnMirrorRtspSessionMachine& m) {
  return "session_id=" + std::to_string(m.session_id) + " generation=" + std::to_string(m.generation);
}

bool is_live(const TarnMirrorRtspSessionMachine& m) {
  return m.state == RtspSessionState::Playing || m.state == RtspSessionState::Paused;
}

// Mutex held.
bool transition_locked(TarnMirrorRtspSessionMachine& m, RtspSessionState expected, RtspSessionState next,
                       const char* op, std::string& lines) {
  // A step from the wrong state leaves the state alone, counts as illegal and keeps its text in
  // last_error. Calling set_paired while Disconnected, for example, reports expected=Connected
  // actual=Disconnected. The mutex is not recursive, so this helper must not lock it again.
  if (m.state != expected) {
    ++m.illegal_transition_count;
    m.last_error = invalid_transition_text(op, name_of(expected), name_of(m.state));
    lines += std::string(kRejectTag) + ids(m) + " op=" + op + " expected=" + name_of(expected) +
             " actual=" + name_of(m.state) + " policy=strict_session_tn_mirror_beta1\n";
    return false;
  }
  // Taken before the state is overwritten, since both the transition text and the line need the
  // old name.
  const char* from = name_of(m.state);
  m.state = next;
  m.last_transition = transition_text(from, name_of(next), op);
  lines += std::string(kTransitionTag) + ids(m) + " op=" + op + " from=" + from + " to=" + name_of(next) +
           " mirror=session beta1=true\n";
  return true;
}

// Asks whether feedback or a flush may be sent now, without moving the state. Unlike a refused
// transition, a refusal here leaves illegal_transition_count and last_error unchanged.
bool live_gate(TarnMirrorRtspSessionMachine& m, const char* op, std::string& lines) {
  Lock lock(m.mutex);
  if (is_live(m) && m.record_ok) return true;
  lines += std::string(kRejectTag) + ids(m) + " op=" + op + " expected=Playing_or_Paused_with_RECORD actual=" +
           name_of(m.state) + " record_ok=" + bool_text(m.record_ok) + " policy=strict_session_tn_mirror_beta1\n";
  return false;
}

}  // namespace

const char* rtsp_session_state_name(RtspSessionState state) { return enum_name_from(kStateNames, state); }
const char* rtsp_session_state_name(int32_t code) { return name_of(static_cast<RtspSessionState>(code)); }

// Prepares the machine for another session. The generation counts up instead of restarting, so
// lines of two runs can be told apart even under the same session id. This is the only way out of
// TearingDown here, and the only place that clears the proof flags.
void reset_rtsp_session_state(TarnMirrorRtspSessionMachine& m, uint64_t session_id, const std::string& why) {
  Lock lock(m.mutex);
  m.state = RtspSessionState::Disconnected;
  m.session_id = session_id;
  ++m.generation;
  m.illegal_transition_count = 0;
  m.stale_event_count = 0;
  m.setup1_ok = m.setup2_ok = m.record_ok = m.feedback_ok = m.flush_ok = false;
  m.last_error.clear();
  m.last_transition = "reset:" + why;
}

bool set_connected(TarnMirrorRtspSessionMachine& m, std::string& lines) {
  Lock lock(m.mutex);
  return transition_locked(m, RtspSessionState::Disconnected, RtspSessionState::Connected, "set_connected", lines);
}

bool set_paired(TarnMirrorRtspSessionMachine& m, std::string& lines) {
  Lock lock(m.mutex);
  return transition_locked(m, RtspSessionState::Connected, RtspSessionState::Paired, "set_paired", lines);
}

// True only in the Paired state itself; once SETUP has moved the session on, it answers false.
bool is_paired(TarnMirrorRtspSessionMachine& m) {
  Lock lock(m.mutex);
  return m.state == RtspSessionState::Paired;
}

bool process_setup_phase1(TarnMirrorRtspSessionMachine& m, std::string& lines) {
  Lock lock(m.mutex);
  const bool moved =
      transition_locked(m, RtspSessionState::Paired, RtspSessionState::SetupPhase1, "process_setup_phase1", lines);
  // The proof follows the move, so a call out of order cannot set setup1_ok. process_setup_phase2
  // treats setup2_ok the same way.
  if (moved) m.setup1_ok = true;
  return moved;
}

bool process_setup_phase2(TarnMirrorRtspSessionMachine& m, std::string& lines) {
  Lock lock(m.mutex);
  const bool moved =
      transition_locked(m, RtspSessionState::SetupPhase1, RtspSessionState::Ready, "process_setup_phase2", lines);
  if (moved) m.setup2_ok = true;
  return moved;
}

// Notes an accepted RECORD without leaving Ready: record_ok is the extra condition start_playing
// looks for. Because the state stays, a second call while still Ready succeeds again.
bool record_with_info(TarnMirrorRtspSessionMachine& m, std::string& lines) {
  Lock lock(m.mutex);
  // Ready alone is not enough; both SETUP proofs are asked for as well, and the reject line shows
  // which one failed.
  if (m.state != RtspSessionState::Ready || !m.setup1_ok || !m.setup2_ok) {
    ++m.illegal_transition_count;
    m.last_error = std::string("RECORD requires Ready+setup proofs actual=") + name_of(m.state) +
                   " setup1_ok=" + bool_text(m.setup1_ok) + " setup2_ok=" + bool_text(m.setup2_ok);
    lines += std::string(kRejectTag) + ids(m) + " op=record_with_info expected=Ready_with_setup1_setup2_proof actual=" +
             name_of(m.state) + " setup1_ok=" + bool_text(m.setup1_ok) + " setup2_ok=" + bool_text(m.setup2_ok) +
             " policy=beta1_record_before_play_hard_gate\n";
    return false;
  }
  m.record_ok = true;
  m.last_transition = "Ready:record_with_info_ok";
  lines += "zeVAdez BETA1_TARN_RTSP_RECORD_OK: " + ids(m) +
           " state=Ready record_with_info_ok=true next_allowed=start_playing\n";
  return true;
}

// Tests state and proofs together, so that a missing RECORD is reported as such and not as a plain
// wrong state.
bool start_playing(TarnMirrorRtspSessionMachine& m, std::string& lines) {
  Lock lock(m.mutex);
  if (m.state != RtspSessionState::Ready || !m.setup1_ok || !m.setup2_ok || !m.record_ok) {
    ++m.illegal_transition_count;
    m.last_error = std::string("start_playing requires Ready+SETUP1+SETUP2+RECORD actual=") + name_of(m.state);
    lines += std::string(kRejectTag) + ids(m) + " op=start_playing expected=Ready_with_record_proof actual=" +
             name_of(m.state) + " setup1_ok=" + bool_text(m.setup1_ok) + " setup2_ok=" + bool_text(m.setup2_ok) +
             " record_ok=" + bool_text(m.record_ok) + " policy=beta1_no_playing_without_RECORD\n";
    return false;
  }
  // The state was found to be Ready under this same lock, so the transition finds the state it
  // expects.
  return transition_locked(m, RtspSessionState::Ready, RtspSessionState::Playing, "start_playing", lines);
}

bool feedback(TarnMirrorRtspSessionMachine& m, std::string& lines) { return live_gate(m, "feedback", lines); }

bool flush_with_info(TarnMirrorRtspSessionMachine& m, std::string& lines) {
  return live_gate(m, "flush_with_info", lines);
}

// Records the outcome after the fact. feedback() releases the mutex before the request is made, so
// the session may have left the live states by now; such a late success is counted as stale and
// sets no flag.
void note_feedback_ok(TarnMirrorRtspSessionMachine& m) {
  Lock lock(m.mutex);
  if (is_live(m)) {
    m.feedback_ok = true;
  } else {
    ++m.stale_event_count;
  }
}

void note_flush_result(TarnMirrorRtspSessionMachine& m, bool flushed) {
  Lock lock(m.mutex);
  if (is_live(m)) {
    // A success stays: true followed by a failed flush leaves flush_ok true until the next reset.
    m.flush_ok = m.flush_ok || flushed;
  } else if (flushed) {
    // Only a successful flush outside the live states counts as stale; a failed one there changes
    // nothing.
    ++m.stale_event_count;
  }
}

// Accepts every state, so a stop works however far the session came, and it returns true in every
// case. The proof flags are left as they are, so a summary made afterwards still shows which steps
// were reached.
bool set_tearing_down(TarnMirrorRtspSessionMachine& m, std::string& lines, const std::string& why) {
  Lock lock(m.mutex);
  // A repeated stop appends a no-op line and keeps last_transition, which still names the first
  // stop's origin and reason.
  if (m.state == RtspSessionState::TearingDown) {
    lines += "zeVAdez BETA1_TARN_RTSP_STATE_TEARDOWN_NOOP: " + ids(m) + " state=TearingDown why=" + why + "\n";
    return true;
  }
  const char* from = name_of(m.state);
  m.state = RtspSessionState::TearingDown;
  m.last_transition = std::string(from) + "->TearingDown:" + why;
  lines += std::string(kTransitionTag) + ids(m) + " op=set_tearing_down from=" + from + " to=TearingDown why=" +
           why + " mirror=session beta1_idempotent_stop=true\n";
  return true;
}

// Reads all fields under one lock, so the summary shows a single moment of the machine. The text
// has no prefix but `tag`, and the last transition and error are appended at the end.
std::string format_rtsp_session_summary(TarnMirrorRtspSessionMachine& m, const std::string& tag) {
  Lock lock(m.mutex);
  std::string out = tag + ": session_id=" + std::to_string(m.session_id);
  out += " generation=" + std::to_string(m.generation) + " state=" + name_of(m.state);
  out += std::string(" setup1_ok=") + bool_text(m.setup1_ok) + " setup2_ok=" + bool_text(m.setup2_ok);
  out += std::string(" record_ok=") + bool_text(m.record_ok) + " feedback_ok=" + bool_text(m.feedback_ok);
  out += std::string(" flush_ok=") + bool_text(m.flush_ok);
  out += " illegal_transition_count=" + std::to_string(m.illegal_transition_count);
  out += " stale_event_count=" + std::to_string(m.stale_event_count) + " record_before_play_hard_gate=true";
  append_last_fields(out, m.last_transition, m.last_error);
  return out;
}
