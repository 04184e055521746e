#pragma once
// The working state of one SETUP/RECORD call, shared by its stages (entry,
// identity parity, SETUP1 with the event channel, SETUP2, RECORD) and read by
// the verdict line at every exit. Lives on the caller's stack for one call.
#include <cstdint>
#include <optional>
#include <string>

#include "control/rtsp_message.h"
#include "fsm/event_channel.h"
#include "fsm/rtsp_transaction.h"
#include "fsm/setup1_event.h"
#include "fsm/setup2_record.h"
#include "net/receiver_records.h"
#include "session/control_session.h"
#include "control/stream_contract.h"

struct SetupRecordRun {
  SetupRecordRun(ControlSession& s, const ReceiverRecord& r, const StreamContract& c, std::string& l)
      : session(s), receiver(r), checked_receiver(r), contract(c), lines(l) {}

  ControlSession& session;
  const ReceiverRecord& receiver;  // the caller's record, never changed
  ReceiverRecord checked_receiver;  // completed from GET /info, used by SETUP1
  const StreamContract& contract;
  std::string& lines;
  SetupRecordResult result;
  uint64_t session_id = 0;
  uint64_t attempt = 0;
  NetworkEndpoint endpoint;
  std::string host;  // socket host: address, "%scope" for scoped IPv6
  std::string uri;
  std::string endpoint_state = "EndpointUnknown";
  std::string setup1_outcome = "NotStarted";
  std::string setup2_outcome = "NotStarted";
  std::string record_outcome = "NotStarted";
  Setup1EventMachine setup1_machine;
  Setup2RecordMachine setup2_machine;
  EventChannelMachine event_channel;
};

// The failure shape of every stage: M3 false with the reason as its text, the
// "M3 RECORD_SETUP_KEY_IV_PRESENT: false " line; returns false.
bool fail_setup_record(SetupRecordRun& run, const std::string& reason);

// One encrypted request of the sequence as its transaction machine records it.
struct TransactionSteps {
  const char* encrypt_op;
  const char* write_op;
  const char* validate_op;
  const char* complete_op;
  const char* non200_text;      // followed by the status
  const char* no_response_text;  // when the send error is empty
  const char* final_prefix;
};
// Idle -> BuildPlaintext with the build op.
void begin_transaction(SetupRecordRun& run, RtspTransactionMachine& tx, const std::string& label,
                       const char* build_op);
// BuildPlaintext -> EncryptFrame -> WriteFrame.
void mark_transaction_written(SetupRecordRun& run, RtspTransactionMachine& tx, const TransactionSteps& steps);
// The exchange under request_mutex; stores the request's CSeq in the transaction.
// key_in_body: the key bytes the body carries, kept out of the client's copy of the request.
[[nodiscard]] std::optional<RtspResponse> exchange_encrypted(SetupRecordRun& run, RtspTransactionMachine& tx,
                                                             const char* method, const char* content_type,
                                                             std::span<const uint8_t> body,
                                                             const RtspHeaderList& headers, std::string& error,
                                                             std::span<const uint8_t> key_in_body = {});
// Records the outcome in the transaction, appends its final snapshot and
// returns "<state>/<failure>".
[[nodiscard]] std::string finish_transaction(SetupRecordRun& run, RtspTransactionMachine& tx,
                                             const std::optional<RtspResponse>& response, const std::string& error,
                                             const TransactionSteps& steps);

// The stages, each true when the next may run.
bool check_receiver_identity(SetupRecordRun& run);
bool run_setup1_stage(SetupRecordRun& run);
bool run_setup2_stage(SetupRecordRun& run);
bool run_record_stage(SetupRecordRun& run);
// The verdict line of the call; run by the exit guard on every path.
void emit_fsm_verdict(SetupRecordRun& run);
// Runs the verdict on every way out of the call, an exception included.
struct VerdictOnExit {
  SetupRecordRun& run;
  ~VerdictOnExit() { emit_fsm_verdict(run); }
};
