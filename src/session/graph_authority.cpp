/*
 * Guards the phase changes of a media graph, together with the sequence number and RTP time it is
 * anchored to. Each operation takes the mutex, checks the current phase, and then either moves on
 * or records a rejection and returns false. The usual path is arm, prime, start_running; a soft
 * reanchor then replaces the anchor and ends in Running or back in Priming. Callers must look at
 * the returned flag, as a refused call leaves phase and anchor unchanged.
 */
#include "session/graph_authority.h"

#include <array>
#include <chrono>

#include "core/text.h"
#include "fsm/machine_pattern.h"

namespace {

using Lock = std::lock_guard<std::mutex>;

// The steady clock does not jump when the system time is set, so differences between two readings
// are real elapsed time.
int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The names stand in the order of the GraphPhase values 0 to 6; a new phase needs its name at the
// same position.
constexpr std::array<const char*, 7> kPhaseNames = {"Parked",       "Arming",     "Priming", "Running",
                                                    "SoftReanchor", "Rebuilding", "Stopping"};

// Mutex held.
bool reject_phase_op(WIP016GraphAuthority& a, const char* op, const char* reason, const std::string& why) {
  // Only the counter and the two texts change here. Returning false lets a caller reject and
  // return in one statement.
  ++a.illegal_transition_count;
  a.last_error = std::string("op=") + op + " reason=" + reason + " phase=" + graph_phase_name(a.phase) + " why=" + why;
  a.last_transition = std::string("reject:") + op + ":" + reason;
  return false;
}

// Mutex held.
void move_to(WIP016GraphAuthority& a, GraphPhase next, const std::string& text) {
  // The text names the old phase, so it must be built before the phase is overwritten. An accepted
  // move clears the last error, but the count of rejections stays.
  a.last_transition = transition_text(graph_phase_name(a.phase), graph_phase_name(next), text);
  a.phase = next;
  a.last_error.clear();
}

// Stopping is the only phase that refuses, so these moves work even from Parked. op names the call
// in a rejection and word names it in an accepted move: a rebuild shows as request_rebuild in the
// first and rebuild in the second.
bool set_phase_unless_stopping(WIP016GraphAuthority& a, GraphPhase next, const char* op, const char* word,
                               const std::string& why) {
  Lock lock(a.mutex);
  if (a.phase == GraphPhase::Stopping) return reject_phase_op(a, op, "stopping_in_progress", why);
  move_to(a, next, std::string(word) + ":" + why);
  return true;
}

// A soft reanchor still counts as running, while a requested stop ends that at once, before the
// phase itself changes.
bool running_like_locked(const WIP016GraphAuthority& a) {
  return !a.stop_requested && (a.phase == GraphPhase::Running || a.phase == GraphPhase::SoftReanchor);
}

}  // namespace

const char* graph_phase_name(GraphPhase phase) { return enum_name_from(kPhaseNames, phase); }
const char* graph_phase_name(int32_t code) { return graph_phase_name(static_cast<GraphPhase>(code)); }

void reset_graph_authority(WIP016GraphAuthority& a, uint64_t session_id, const std::string& why) {
  Lock lock(a.mutex);
  a.session_id = session_id;
  // Counted up where the other counters go back to zero, so the state before and after a reset can
  // be told apart.
  ++a.generation;
  // Set without a phase check, which makes reset the one operation here that leads out of
  // Stopping.
  a.phase = GraphPhase::Parked;
  a.anchor_seq = 0;
  a.anchor_rtptime = 0;
  a.record_anchor_valid = a.running_epoch_valid = a.stop_requested = false;
  a.illegal_transition_count = a.stale_generation_reject_count = 0;
  a.last_error.clear();
  a.last_transition = "reset:" + why;
}

bool arm(WIP016GraphAuthority& a, const std::string& why) {
  return set_phase_unless_stopping(a, GraphPhase::Arming, "arm", "arm", why);
}

bool prime(WIP016GraphAuthority& a, const std::string& why) {
  return set_phase_unless_stopping(a, GraphPhase::Priming, "prime", "prime", why);
}

bool request_rebuild(WIP016GraphAuthority& a, const std::string& why) {
  return set_phase_unless_stopping(a, GraphPhase::Rebuilding, "request_rebuild", "rebuild", why);
}

bool start_running(WIP016GraphAuthority& a, uint16_t anchor_seq, uint32_t anchor_rtptime, const std::string& why) {
  Lock lock(a.mutex);
  if (a.phase == GraphPhase::Stopping || a.stop_requested) {
    return reject_phase_op(a, "start_running", "stopping_in_progress", why);
  }
  // A parked graph has to be armed, primed or sent to rebuild first. Starting from Running is
  // accepted and sets a new anchor and epoch.
  if (a.phase == GraphPhase::Parked) return reject_phase_op(a, "start_running", "invalid_pre_running_phase", why);
  move_to(a, GraphPhase::Running, why);
  a.anchor_seq = anchor_seq;
  a.anchor_rtptime = anchor_rtptime;
  a.record_anchor_valid = true;
  a.running_epoch_valid = true;
  a.running_epoch_ns = steady_now_ns();
  return true;
}

bool begin_soft_reanchor(WIP016GraphAuthority& a, uint16_t next_seq, uint32_t next_rtptime, const std::string& why) {
  Lock lock(a.mutex);
  // A second call during a reanchor is accepted and replaces the anchor with the newer one. The
  // running epoch is not touched, so the reported running time goes on through a reanchor.
  if (a.phase != GraphPhase::Running && a.phase != GraphPhase::SoftReanchor) {
    return reject_phase_op(a, "begin_soft_reanchor", "requires_running_like", why);
  }
  move_to(a, GraphPhase::SoftReanchor, why);
  a.anchor_seq = next_seq;
  a.anchor_rtptime = next_rtptime;
  a.record_anchor_valid = true;
  return true;
}

bool finish_soft_reanchor(WIP016GraphAuthority& a, bool flushed, const std::string& why) {
  Lock lock(a.mutex);
  if (a.phase != GraphPhase::SoftReanchor) return reject_phase_op(a, "finish_soft_reanchor", "requires_soft_reanchor", why);
  // Without a flush the graph falls back to Priming and no longer counts as running until
  // start_running gives it an anchor again.
  move_to(a, flushed ? GraphPhase::Running : GraphPhase::Priming, why);
  return true;
}

GraphPhase graph_phase(WIP016GraphAuthority& a) {
  Lock lock(a.mutex);
  return a.phase;
}

// The answer holds for the moment of the call only; another thread may change the phase as soon as
// the mutex is released.
bool is_running_like(WIP016GraphAuthority& a) {
  Lock lock(a.mutex);
  return running_like_locked(a);
}

std::string format_graph_authority_summary(WIP016GraphAuthority& a, const std::string& tag) {
  Lock lock(a.mutex);
  // An epoch 2,500,000,000 ns ago gives 2500 ms. Before the first start after a reset the flag is
  // false, so the old epoch is ignored and 0 is shown.
  const int64_t epoch_ms = a.running_epoch_valid ? (steady_now_ns() - a.running_epoch_ns) / 1000000 : 0;
  std::string out = tag + ": session_id=" + std::to_string(a.session_id);
  out += " generation=" + std::to_string(a.generation) + " phase=" + graph_phase_name(a.phase);
  out += std::string(" beta1_phase_guard=true stop_requested=") + bool_text(a.stop_requested);
  out += " illegal_transition_count=" + std::to_string(a.illegal_transition_count);
  out += " stale_generation_reject_count=" + std::to_string(a.stale_generation_reject_count);
  out += std::string(" rtsp_state_machine_authority=true media_clock=rtp_44100 record_anchor_valid=") +
         bool_text(a.record_anchor_valid);
  out += " anchor_seq=" + std::to_string(a.anchor_seq) + " anchor_rtptime=" + std::to_string(a.anchor_rtptime);
  out += " running_epoch_ms=" + std::to_string(epoch_ms < 0 ? 0 : epoch_ms);
  out += " slaves=source_capture_file,hanoi,ddr,audio_worker,packet_spsc,udp_sender,feedback,control_pt85,pt84,"
         "receiver_pll_observer,soft_flush,full_rebuild";
  append_last_fields(out, a.last_transition, a.last_error);
  return out;
}
