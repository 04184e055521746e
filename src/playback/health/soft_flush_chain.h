#pragma once
// The soft FLUSH re-anchor as both session supervisors run it: prepare the
// stream, ask the RTSP machine's gate, record the new anchor with the graph
// authority, send the FLUSH under the control-session mutex, and resume the
// stream whatever happened. The two supervisors differ only in their texts.
#include <string>

#include "pipeline/stream_handle.h"
#include "session/graph_authority.h"
#include "session/rtsp_session_machine.h"

struct SoftFlushChainTexts {
  std::string gate_refused_line;    // after the gate's own refusal line
  std::string begin_tag;            // tag of the authority summary logged before the FLUSH
  std::string not_prepared_line;    // empty: nothing written
};

[[nodiscard]] SoftFlushChainTexts heartbeat_soft_flush_texts();
[[nodiscard]] SoftFlushChainTexts rtx_governor_soft_flush_texts();

// True when the receiver answered the FLUSH with 2xx. Logs the begin summary
// and then the chain's collected text.
bool run_soft_flush_chain(StreamHandle& stream, TarnMirrorRtspSessionMachine& rtsp_machine,
                          WIP016GraphAuthority& graph_authority, const std::string& why,
                          const SoftFlushChainTexts& texts);
