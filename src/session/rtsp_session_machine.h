#pragma once
// How far the control session of one playback session has come with its
// receiver, with the proofs later steps require and the gates of the two live
// requests (/feedback and FLUSH). One per playback worker, shared by pointer
// with its heartbeat and health monitor; every operation holds the mutex for
// its whole run and appends its line to the caller's text.
#include <cstdint>
#include <mutex>
#include <string>

enum class RtspSessionState : int32_t {
  Disconnected = 0,
  Connected = 1,
  Paired = 2,
  SetupPhase1 = 3,
  Ready = 4,
  Playing = 5,
  Paused = 6,
  TearingDown = 7,
};

struct TarnMirrorRtspSessionMachine {
  std::mutex mutex;
  RtspSessionState state = RtspSessionState::Disconnected;
  uint64_t session_id = 0;
  uint64_t generation = 0;
  uint64_t illegal_transition_count = 0;
  uint64_t stale_event_count = 0;
  bool setup1_ok = false;
  bool setup2_ok = false;
  bool record_ok = false;
  bool feedback_ok = false;
  bool flush_ok = false;
  std::string last_transition = "initial";
  std::string last_error;
};

[[nodiscard]] const char* rtsp_session_state_name(RtspSessionState state);
[[nodiscard]] const char* rtsp_session_state_name(int32_t code);
void reset_rtsp_session_state(TarnMirrorRtspSessionMachine& m, uint64_t session_id, const std::string& why);
bool set_connected(TarnMirrorRtspSessionMachine& m, std::string& lines);
bool set_paired(TarnMirrorRtspSessionMachine& m, std::string& lines);
[[nodiscard]] bool is_paired(TarnMirrorRtspSessionMachine& m);
bool process_setup_phase1(TarnMirrorRtspSessionMachine& m, std::string& lines);
bool process_setup_phase2(TarnMirrorRtspSessionMachine& m, std::string& lines);
// Ready with both SETUP proofs: sets record_ok, stays Ready.
bool record_with_info(TarnMirrorRtspSessionMachine& m, std::string& lines);
// Ready with all three proofs: moves to Playing.
bool start_playing(TarnMirrorRtspSessionMachine& m, std::string& lines);
// The live-request gates: Playing or Paused with record_ok. A refusal changes
// no counter and no last_error.
[[nodiscard]] bool feedback(TarnMirrorRtspSessionMachine& m, std::string& lines);
[[nodiscard]] bool flush_with_info(TarnMirrorRtspSessionMachine& m, std::string& lines);
void note_feedback_ok(TarnMirrorRtspSessionMachine& m);
void note_flush_result(TarnMirrorRtspSessionMachine& m, bool flushed);
// Any state to TearingDown; a second call only writes the NOOP line. Always true.
bool set_tearing_down(TarnMirrorRtspSessionMachine& m, std::string& lines, const std::string& why);
[[nodiscard]] std::string format_rtsp_session_summary(TarnMirrorRtspSessionMachine& m, const std::string& tag);
