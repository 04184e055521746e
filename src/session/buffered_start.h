#pragma once
// Set-up and start of a buffered (stream type 103) session: the buffered plan
// and the reference encoder's exact magic cookie go in front of the ordinary
// SETUP/RECORD sequence and the ordinary RTP start gate. Without the
// reference encoder's cookie nothing reaches the receiver. Both take the
// session the worker bound for this run, which may be none (nullptr), and are
// called with g_state.control_session_mutex held; every line goes to `lines`.
#include <string>

#include "alac/alac_reference_codec.h"
#include "alac/type103_plan.h"
#include "control/stream_contract.h"
#include "net/receiver_records.h"
#include "pipeline/stream_handle.h"
#include "session/control_session.h"
#include "session/setup_record_result.h"

// The contract rewritten from the plan, the encoder probed (through `codec`),
// then SETUP/RECORD (or the contract probe when its switches are on) with the
// probe's cookie as SETUP2 "asc". The result carries the plan's stream type,
// pre-roll and burst rate; a default result when no session is bound or the
// encoder cannot give its cookie.
[[nodiscard]] SetupRecordResult setup_record_type103(ControlSession* session, const ReceiverRecord& receiver,
                                                     const StreamContract& contract, const Type103BufferedPlan& plan,
                                                     std::string& lines,
                                                     const AlacReferenceCodec& codec = platform_alac_reference_codec());
// The buffered start line, then start_streaming_live_owned into `target`
// (freshly constructed); `target` stays inert when no session is bound or the
// gate refuses.
void start_streaming_buffered_owned(ControlSession* session, const SetupRecordResult& result, std::string& lines,
                                    StreamHandle& target);
