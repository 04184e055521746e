// The transaction record of each encrypted request of the SETUP/RECORD
// sequence, and the exchange itself under the request mutex.
#include "session/setup_record_steps.h"

#include "control/rtsp_exchange.h"
#include "session/setup_record_run.h"

// First of four calls per request: begin_transaction, mark_transaction_written,
// exchange_encrypted, finish_transaction. run.uri is copied into the record here and used again
// for the request, so it has to be set before this call.
void begin_transaction(SetupRecordRun& run, RtspTransactionMachine& tx, const std::string& label,
                       const char* build_op) {
  reset_rtsp_transaction(tx, run.session_id, label, run.uri);
  transition_rtsp_transaction(tx, RtspTransactionState::Idle, RtspTransactionState::BuildPlaintext, build_op,
                              run.lines);
}

// Moves the record to WriteFrame, the state from which finish_transaction starts on an answer;
// leaving this call out would break the chain of states.
void mark_transaction_written(SetupRecordRun& run, RtspTransactionMachine& tx, const TransactionSteps& steps) {
  transition_rtsp_transaction(tx, RtspTransactionState::BuildPlaintext, RtspTransactionState::EncryptFrame,
                              steps.encrypt_op, run.lines);
  transition_rtsp_transaction(tx, RtspTransactionState::EncryptFrame, RtspTransactionState::WriteFrame,
                              steps.write_op, run.lines);
}

std::optional<RtspResponse> exchange_encrypted(SetupRecordRun& run, RtspTransactionMachine& tx, const char* method,
                                               const char* content_type, std::span<const uint8_t> body,
                                               const RtspHeaderList& headers, std::string& error,
                                               std::span<const uint8_t> key_in_body) {
  std::optional<RtspResponse> response;
  {
    // One request at a time may use the client. The wait object is declared after the lock and so
    // is destroyed before it, which ends this request's wait setting before another request can
    // take the mutex.
    std::lock_guard<std::mutex> lock(run.session.request_mutex);
    // A step of the session's start: a stop cuts it, and one raised before it
    // begins cuts it before a byte is sent.
    const SocketWait wait = control_socket_wait(run.session, SocketWaitKind::CutAtRaise);
    response =
        send_encrypted_rtsp(*run.session.client, method, run.uri, content_type, body, headers, error, key_in_body);
  }
  set_rtsp_transaction_cseq(tx, run.session.client->last_request_cseq);
  return response;
}

std::string finish_transaction(SetupRecordRun& run, RtspTransactionMachine& tx,
                               const std::optional<RtspResponse>& response, const std::string& error,
                               const TransactionSteps& steps) {
  using S = RtspTransactionState;
  std::string& log = run.lines;
  // These steps are recorded together after the exchange has returned, not as the bytes arrive.
  // Each transition names the state it leaves, so a step that is added or removed must keep the
  // chain unbroken.
  if (response) {
    transition_rtsp_transaction(tx, S::WriteFrame, S::ReadEncryptedFrameHeader, "read_len", log);
    transition_rtsp_transaction(tx, S::ReadEncryptedFrameHeader, S::ReadEncryptedFrameBody, "read_ciphertext", log);
    transition_rtsp_transaction(tx, S::ReadEncryptedFrameBody, S::DecryptFrame, "decrypt", log);
    transition_rtsp_transaction(tx, S::DecryptFrame, S::ParseRtspStatus, "parse_status", log);
    set_rtsp_transaction_status(tx, response->status);
    transition_rtsp_transaction(tx, S::ParseRtspStatus, S::ParseHeaders, "parse_headers", log);
    transition_rtsp_transaction(tx, S::ParseHeaders, S::ParseBody, "parse_body", log);
    transition_rtsp_transaction(tx, S::ParseBody, S::ValidateProof, steps.validate_op, log);
    // The header and body steps are recorded for a refused request too; the status decides only
    // here. A 453 ends as BadStatus with 453 appended to the step text.
    if (response->status >= 200 && response->status <= 299) {
      transition_rtsp_transaction(tx, S::ValidateProof, S::Complete, steps.complete_op, log);
    } else {
      fail_rtsp_transaction(tx, RtspTransactionFailure::BadStatus,
                            steps.non200_text + std::to_string(response->status), log);
    }
  } else {
    // A missing response is filed as ReadTimeout whatever the cause, so the error text is what
    // tells the causes apart.
    fail_rtsp_transaction(tx, RtspTransactionFailure::ReadTimeout, error.empty() ? steps.no_response_text : error,
                          log);
  }
  const bool accepted = response && response->status >= 200 && response->status <= 299;
  // The first failure is kept: once failed_request is set, a later one does not replace it. A
  // SETUP answered with 453 stores "SETUP" and 453, and one without an answer stores status 0.
  if (!accepted && run.result.failed_request.empty() && run.session.client) {
    run.result.failed_request = run.session.client->last_request_method;
    run.result.failed_status = response ? response->status : 0;
  }
  std::string outcome;
  {
    // The lock covers just the two reads and ends before the snapshot call below. std::mutex is
    // not recursive, so a callee that takes tx.mutex itself would deadlock if the lock were still
    // held.
    std::lock_guard<std::mutex> lock(tx.mutex);
    outcome = std::string(rtsp_transaction_state_name(tx.state)) + "/" + rtsp_transaction_failure_name(tx.failure);
  }
  log += format_rtsp_transaction_snapshot(tx, steps.final_prefix) + "\n";
  return outcome;
}
