#pragma once
// The second half of a SETUP/RECORD run (SETUP2, receiver ports, key material,
// RECORD and its status) and the proof gate that decides whether the run may go
// on towards RTP. Used only by the thread that runs the SETUP/RECORD routine;
// every operation holds the mutex.
#include <cstdint>
#include <mutex>
#include <string>

#include "fsm/machine_pattern.h"

enum class Setup2RecordState : int32_t {
  Idle = 0,
  Setup2RequestBuilt = 1,
  Setup2EncryptedSent = 2,
  Setup2ResponseRead = 3,
  Setup2Status200 = 4,
  Setup2BplistParsed = 5,
  ReceiverPortsExtracted = 6,
  AudioCryptoMaterialReady = 7,
  RecordRequestBuilt = 8,
  RecordSent = 9,
  RecordStatus200 = 10,
  RecordRtpInfoAccepted = 11,
  RecordComplete = 12,
  Failed = 13,
};

enum class Setup2RecordFailure : int32_t {
  None = 0,
  Setup2BuildFail = 1,
  Setup2SendFail = 2,
  Setup2Timeout = 3,
  Setup2Non200 = 4,
  Setup2BadBplist = 5,
  MissingPorts = 6,
  MissingCrypto = 7,
  RecordSendFail = 8,
  RecordTimeout = 9,
  RecordNon200 = 10,
  BadRtpInfo = 11,
};

struct Setup2RecordProof {
  uint16_t dataPort = 0;
  uint16_t controlPort = 0;
  uint16_t timingPort = 0;  // 0 is allowed
  bool key_present = false;
  bool iv_present = false;
  int32_t record_status = 0;
  bool rtp_info = false;
};

struct Setup2RecordMachine {
  std::mutex mutex;
  Setup2RecordState state = Setup2RecordState::Idle;
  Setup2RecordFailure failure = Setup2RecordFailure::None;
  uint64_t session_id = 0;  // the control session's serializer generation
  Setup2RecordProof proof;
  std::string last_transition = "initial";
  std::string last_error;
};

[[nodiscard]] const char* setup2_record_state_name(Setup2RecordState state);
[[nodiscard]] const char* setup2_record_failure_name(Setup2RecordFailure failure);
void reset_setup2_record(Setup2RecordMachine& machine, uint64_t session_id, const std::string& reason);
bool transition_setup2_record(Setup2RecordMachine& machine, Setup2RecordState expected, Setup2RecordState next,
                              const std::string& op, std::string& log);
// Moves to Failed from any state, keeping the proof block; always false.
bool fail_setup2_record(Setup2RecordMachine& machine, Setup2RecordFailure failure, const std::string& detail,
                        std::string& log);
void set_setup2_record_ports(Setup2RecordMachine& machine, uint16_t data_port, uint16_t control_port,
                             uint16_t timing_port);
void set_setup2_record_crypto(Setup2RecordMachine& machine, bool key_present, bool iv_present);
void set_setup2_record_status(Setup2RecordMachine& machine, int32_t record_status, bool rtp_info);
// The hard gate: RecordComplete, both ports non-zero, key and IV present and a
// RECORD status of exactly 200.
[[nodiscard]] bool is_setup2_record_proof_complete(Setup2RecordMachine& machine);
[[nodiscard]] Setup2RecordProof copy_setup2_record_ports(Setup2RecordMachine& machine);
[[nodiscard]] std::string format_setup2_record_snapshot(Setup2RecordMachine& machine, const std::string& prefix);
