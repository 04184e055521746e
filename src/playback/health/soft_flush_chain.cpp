#include "playback/health/soft_flush_chain.h"

#include <cstdint>
#include <mutex>

#include "core/log.h"
#include "playback/app_state.h"
#include "session/soft_flush.h"
#include "session/stream_reanchor.h"

SoftFlushChainTexts heartbeat_soft_flush_texts() {
  return {"zeVAdez RTSP_SOFT_FLUSH_REANCHOR_SKIPPED: reason=tarn_rtsp_state_not_playing "
          "action=continue_to_rebuild_threshold\n",
          "duVUrav WIP016_GRAPH_AUTHORITY_SOFT_REANCHOR_BEGIN",
          "zeVAdez RTSP_SOFT_FLUSH_REANCHOR_SKIPPED: reason=stream_handle_not_prepared "
          "action=continue_to_rebuild_threshold\n"};
}

SoftFlushChainTexts rtx_governor_soft_flush_texts() {
  return {"zeVAdez WIP016_NET_RECOVERY_RTX_SOFT_FLUSH_SKIPPED: reason=rtsp_state_not_playing\n",
          "duVUrav WIP016_GRAPH_AUTHORITY_RTX_SOFT_REANCHOR_BEGIN", ""};
}

bool run_soft_flush_chain(StreamHandle& stream, TarnMirrorRtspSessionMachine& rtsp_machine,
                          WIP016GraphAuthority& graph_authority, const std::string& why,
                          const SoftFlushChainTexts& texts) {
  uint16_t seq = 0;
  uint32_t rtptime = 0;
  // The control session first: a FLUSH queued behind a slow /feedback waits
  // for it with the stream still playing, not with the sender paused.
  std::unique_lock<std::mutex> control(g_state.control_session_mutex);
  // Prepared before the gate: the sender pauses and the resume position is
  // fixed from what actually went out.
  const bool prepared = prepare_soft_rtp_reanchor(stream, seq, rtptime, why);
  bool flush_ok = false;
  std::string chain;
  std::string refusal;
  if (!flush_with_info(rtsp_machine, refusal)) {
    chain = refusal + texts.gate_refused_line;
  } else if (prepared) {
    begin_soft_reanchor(graph_authority, seq, rtptime, why);
    log_line(format_graph_authority_summary(graph_authority, texts.begin_tag));
    flush_ok = send_soft_flush_reanchor(g_state.control_session, seq, rtptime, chain);
    note_flush_result(rtsp_machine, flush_ok);
    finish_soft_reanchor(graph_authority, flush_ok, why);
  } else {
    chain = texts.not_prepared_line;
  }
  control.unlock();
  finish_soft_rtp_reanchor(stream, flush_ok, why);
  if (!chain.empty()) log_line(chain);
  return flush_ok;
}
