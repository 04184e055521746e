#pragma once
// The transaction record of each encrypted request of the SETUP/RECORD
// sequence, and the exchange itself under the request mutex.
#include <optional>
#include <span>
#include <string>

#include "control/rtsp_message.h"
#include "fsm/rtsp_transaction.h"
#include "session/setup_record_run.h"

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
