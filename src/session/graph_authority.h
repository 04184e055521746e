#pragma once
// The phase of one session's media graph and the RTP anchor it runs on (from
// RECORD or the last soft FLUSH). One per playback worker, shared by pointer
// with its heartbeat and health monitor; every operation holds the mutex for
// its whole run and never logs (callers log its summary line).
#include <cstdint>
#include <mutex>
#include <string>

enum class GraphPhase : int32_t {
  Parked = 0,
  Arming = 1,
  Priming = 2,
  Running = 3,
  SoftReanchor = 4,
  Rebuilding = 5,
  Stopping = 6,
};

struct WIP016GraphAuthority {
  std::mutex mutex;
  uint64_t session_id = 0;
  uint64_t generation = 0;
  uint64_t illegal_transition_count = 0;
  uint64_t stale_generation_reject_count = 0;
  GraphPhase phase = GraphPhase::Parked;
  uint16_t anchor_seq = 0;
  uint32_t anchor_rtptime = 0;
  bool record_anchor_valid = false;
  bool running_epoch_valid = false;
  bool stop_requested = false;
  int64_t running_epoch_ns = 0;  // steady clock; kept across resets
  std::string last_transition = "initial";
  std::string last_error;
};

[[nodiscard]] const char* graph_phase_name(GraphPhase phase);
[[nodiscard]] const char* graph_phase_name(int32_t code);
void reset_graph_authority(WIP016GraphAuthority& a, uint64_t session_id, const std::string& why);
bool arm(WIP016GraphAuthority& a, const std::string& why);
bool prime(WIP016GraphAuthority& a, const std::string& why);
bool request_rebuild(WIP016GraphAuthority& a, const std::string& why);
bool start_running(WIP016GraphAuthority& a, uint16_t anchor_seq, uint32_t anchor_rtptime, const std::string& why);
bool begin_soft_reanchor(WIP016GraphAuthority& a, uint16_t next_seq, uint32_t next_rtptime, const std::string& why);
bool finish_soft_reanchor(WIP016GraphAuthority& a, bool flushed, const std::string& why);
[[nodiscard]] GraphPhase graph_phase(WIP016GraphAuthority& a);
[[nodiscard]] bool is_running_like(WIP016GraphAuthority& a);
[[nodiscard]] std::string format_graph_authority_summary(WIP016GraphAuthority& a, const std::string& tag);
