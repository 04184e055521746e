#pragma once
// The hidden type-103 contract probe: a known-good type-96 baseline first, then
// a fixed whitelist of buffered SETUP2 contracts, each on a fresh connection,
// pairing and session. Returns the live result of the first type-103 contract
// the receiver accepts, or a default result (fail closed). The caller holds
// g_state.control_session_mutex.
#include <cstdint>
#include <string>
#include <vector>

#include "control/stream_contract.h"
#include "net/receiver_records.h"
#include "session/control_session.h"
#include "session/setup_record_result.h"

struct Setup2Contract {
  const char* name;
  uint32_t setup_stream_type;
  uint8_t buffered;
  uint32_t audioType_policy;
  uint8_t emit_isMedia;
  uint8_t emit_supportsDynamicStreamID;
  uint32_t latency_min_override;
  uint32_t latency_max_override;
  uint8_t baseline_transport_only;
  uint8_t rtp_payload_type;
};

// The eight rows in probe order; row 0 takes the given contract's latencies.
[[nodiscard]] std::vector<Setup2Contract> setup2_contract_whitelist(const StreamContract& contract);
// The given contract with one row applied.
[[nodiscard]] StreamContract apply_setup2_contract(const StreamContract& contract, const Setup2Contract& row);
[[nodiscard]] SetupRecordResult run_fresh_contract_probe(ControlSession& session, const ReceiverRecord& receiver,
                                                         const StreamContract& contract, std::string& lines);
