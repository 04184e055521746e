#pragma once
// Step-by-step record of one encrypted RTSP request of the SETUP/RECORD
// sequence (SETUP1, each SETUP2 candidate, RECORD). Opens no gate. Used only by
// the thread that runs the SETUP/RECORD routine; every operation holds the mutex.
#include <cstdint>
#include <mutex>
#include <string>

#include "fsm/machine_pattern.h"

enum class RtspTransactionState : int32_t {
  Idle = 0,
  BuildPlaintext = 1,
  EncryptFrame = 2,
  WriteFrame = 3,
  ReadEncryptedFrameHeader = 4,
  ReadEncryptedFrameBody = 5,
  DecryptFrame = 6,
  ParseRtspStatus = 7,
  ParseHeaders = 8,
  ParseBody = 9,
  ValidateProof = 10,
  Complete = 11,
  Failed = 12,
};

enum class RtspTransactionFailure : int32_t {
  None = 0,
  BuildFail = 1,
  EncryptFail = 2,
  WriteTimeout = 3,
  WriteFail = 4,
  ReadTimeout = 5,
  BadLength = 6,
  DecryptFail = 7,
  BadStatus = 8,
  BadHeaders = 9,
  BadContentType = 10,
  BadBplist = 11,
  ProofMissing = 12,
};

struct RtspTransactionMachine {
  std::mutex mutex;
  RtspTransactionState state = RtspTransactionState::Idle;
  RtspTransactionFailure failure = RtspTransactionFailure::None;
  uint64_t session_id = 0;  // the control session's serializer generation
  uint32_t cseq = 0;
  int32_t status = 0;
  std::string method;  // "SETUP1", "SETUP2:<candidate>" or "RECORD" (a label)
  std::string uri;
  std::string last_transition = "initial";
  std::string last_error;
};

[[nodiscard]] const char* rtsp_transaction_state_name(RtspTransactionState state);
[[nodiscard]] const char* rtsp_transaction_failure_name(RtspTransactionFailure failure);
void reset_rtsp_transaction(RtspTransactionMachine& machine, uint64_t session_id, const std::string& method,
                            const std::string& uri);
bool transition_rtsp_transaction(RtspTransactionMachine& machine, RtspTransactionState expected,
                                 RtspTransactionState next, const std::string& op, std::string& log);
// Moves to Failed from any state; always false.
bool fail_rtsp_transaction(RtspTransactionMachine& machine, RtspTransactionFailure failure, const std::string& detail,
                           std::string& log);
void set_rtsp_transaction_cseq(RtspTransactionMachine& machine, uint32_t cseq);
void set_rtsp_transaction_status(RtspTransactionMachine& machine, int32_t status);
[[nodiscard]] std::string format_rtsp_transaction_snapshot(RtspTransactionMachine& machine, const std::string& prefix);
