/*
 * Tracks a single RTSP request at a time, from building the plaintext to a complete or failed
 * reply. A reset names the request and clears the results of the previous one, the setters then
 * fill in cseq and status as they become known, and transitions and failures write those values
 * into the caller's log. The record does no network work itself; it holds only what its caller
 * reports. A failure code stays beside the state until the next reset or failure replaces it.
 */
#include "fsm/rtsp_transaction.h"

#include <array>

#include "core/text.h"
#include "fsm/machine_pattern.h"

namespace {
// Thirteen texts for the values 0 to 12, in enum order: ParseRtspStatus, value 7, is the eighth.
// Inserting a state in the enum without inserting it here would shift the later names.
constexpr std::array<const char*, 13> kStateNames = {"Idle",
                                                     "BuildPlaintext",
                                                     "EncryptFrame",
                                                     "WriteFrame",
                                                     "ReadEncryptedFrameHeader",
                                                     "ReadEncryptedFrameBody",
                                                     "DecryptFrame",
                                                     "ParseRtspStatus",
                                                     "ParseHeaders",
                                                     "ParseBody",
                                                     "ValidateProof",
                                                     "Complete",
                                                     "Failed"};
constexpr std::array<const char*, 13> kFailureNames = {
    "None",        "BuildFail", "EncryptFail", "WriteTimeout",   "WriteFail", "ReadTimeout", "BadLength",
    "DecryptFail", "BadStatus", "BadHeaders",  "BadContentType", "BadBplist", "ProofMissing"};

// "session_id=<id> method=<m> cseq=<c> ": the head of the REJECT and FAIL lines.
std::string request_head(const RtspTransactionMachine& machine) {
  // Reads several fields without locking, so the caller must already hold the machine's mutex.
  // Locking here as well would be undefined behaviour, because std::mutex is not recursive.
  return session_head(machine.session_id) + "method=" + machine.method + " cseq=" + std::to_string(machine.cseq) + " ";
}
}  // namespace

const char* rtsp_transaction_state_name(RtspTransactionState state) { return enum_name_from(kStateNames, state); }
const char* rtsp_transaction_failure_name(RtspTransactionFailure failure) {
  return enum_name_from(kFailureNames, failure);
}

// Call this before the setters for a request, since it puts cseq and status back to 0 and would
// wipe values stored earlier. Method and uri stay as given here until the next reset.
void reset_rtsp_transaction(RtspTransactionMachine& machine, uint64_t session_id, const std::string& method,
                            const std::string& uri) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.state = RtspTransactionState::Idle;
  machine.failure = RtspTransactionFailure::None;
  machine.session_id = session_id;
  machine.cseq = 0;
  machine.status = 0;
  machine.method = method;
  machine.uri = uri;
  machine.last_transition = "reset";
  machine.last_error.clear();
}

bool transition_rtsp_transaction(RtspTransactionMachine& machine, RtspTransactionState expected,
                                 RtspTransactionState next, const std::string& op, std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  // Carries no status, unlike the keys below. For SETUP1 with cseq 3 and status 200, this ends at
  // "cseq=3 " while the keys go on with "status=200 ".
  const std::string reject_head = request_head(machine);
  auto keys = [&machine](RtspTransactionState) {
    return TransitionKeys{request_head(machine) + "status=" + std::to_string(machine.status) + " ", ""};
  };
  return checked_transition_locked<RtspTransactionState>({machine.state, machine.last_transition, machine.last_error},
                                                         {expected, next, op}, "WIP016H4_RTSP_TRANSACTION",
                                                         rtsp_transaction_state_name, keys, reject_head, log);
}

bool fail_rtsp_transaction(RtspTransactionMachine& machine, RtspTransactionFailure failure, const std::string& detail,
                           std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  // The code is stored apart from the free-text detail, so a snapshot can show both. Cseq and
  // status keep their values, which lets the fail line below still name the request by its cseq.
  machine.failure = failure;
  machine.state = RtspTransactionState::Failed;
  machine.last_error = detail;
  machine.last_transition = std::string("fail:") + rtsp_transaction_failure_name(failure);
  append_fail_line(log, "WIP016H4_RTSP_TRANSACTION", request_head(machine), rtsp_transaction_failure_name(failure),
                   detail, "");
  // The constant false lets a caller report the failure and return it in one statement.
  return false;
}

void set_rtsp_transaction_cseq(RtspTransactionMachine& machine, uint32_t cseq) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.cseq = cseq;
}

// Changes no state and judges nothing: a status other than 200 is stored just the same, and the
// caller must decide whether to call fail_rtsp_transaction. Set it before the next transition if
// that line is to show it.
void set_rtsp_transaction_status(RtspTransactionMachine& machine, int32_t status) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.status = status;
}

std::string format_rtsp_transaction_snapshot(RtspTransactionMachine& machine, const std::string& prefix) {
  // One lock spans the whole text, so state, failure and status come from the same moment.
  std::lock_guard<std::mutex> lock(machine.mutex);
  std::string out = prefix + ": session_id=" + std::to_string(machine.session_id);
  out.append(" method=").append(machine.method).append(" uri=").append(machine.uri);
  out.append(" cseq=").append(std::to_string(machine.cseq)).append(" status=").append(std::to_string(machine.status));
  out.append(" state=").append(rtsp_transaction_state_name(machine.state));
  out.append(" failure=").append(rtsp_transaction_failure_name(machine.failure));
  out.append(" complete=").append(bool_text(machine.state == RtspTransactionState::Complete));
  append_last_fields(out, machine.last_transition, machine.last_error);
  return out;
}
