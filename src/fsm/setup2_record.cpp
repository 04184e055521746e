/*
 * Follows SETUP2 and RECORD and gathers the evidence that the receiver accepted the stream.
 * Setters store ports, the presence of key and iv, and the RECORD result in one proof struct,
 * while transitions move the state separately. The proof counts as complete only when the state
 * and the required fields agree, so neither reaching the last state nor filling in the fields is
 * enough alone. The key and iv themselves are never held here, only flags saying whether they
 * exist.
 */
#include "fsm/setup2_record.h"

#include <array>

#include "core/text.h"
#include "fsm/machine_pattern.h"

namespace {
// Fourteen texts matching the order of the states, with RecordComplete next to last and Failed
// last. Keep this list and the enum in step, or logs will name the wrong state.
constexpr std::array<const char*, 14> kStateNames = {"Idle",
                                                     "Setup2RequestBuilt",
                                                     "Setup2EncryptedSent",
                                                     "Setup2ResponseRead",
                                                     "Setup2Status200",
                                                     "Setup2BplistParsed",
                                                     "ReceiverPortsExtracted",
                                                     "AudioCryptoMaterialReady",
                                                     "RecordRequestBuilt",
                                                     "RecordSent",
                                                     "RecordStatus200",
                                                     "RecordRtpInfoAccepted",
                                                     "RecordComplete",
                                                     "Failed"};
constexpr std::array<const char*, 12> kFailureNames = {
    "None",         "Setup2BuildFail", "Setup2SendFail", "Setup2Timeout", "Setup2Non200", "Setup2BadBplist",
    "MissingPorts", "MissingCrypto",   "RecordSendFail", "RecordTimeout", "RecordNon200", "BadRtpInfo"};

// Every condition must hold. RecordComplete with dataPort 6000, controlPort 6001, both flags set
// and status 200 gives true; the same values with controlPort 0, or in RecordRtpInfoAccepted, give
// false. The timing port and rtp_info are not part of the test and appear only as information. The
// caller must hold the mutex, as the proof is passed by reference.
bool proof_complete(Setup2RecordState state, const Setup2RecordProof& proof) {
  return state == Setup2RecordState::RecordComplete && proof.dataPort != 0 && proof.controlPort != 0 &&
         proof.key_present && proof.iv_present && proof.record_status == 200;
}
}  // namespace

const char* setup2_record_state_name(Setup2RecordState state) { return enum_name_from(kStateNames, state); }
const char* setup2_record_failure_name(Setup2RecordFailure failure) { return enum_name_from(kFailureNames, failure); }

void reset_setup2_record(Setup2RecordMachine& machine, uint64_t session_id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.state = Setup2RecordState::Idle;
  machine.failure = Setup2RecordFailure::None;
  machine.session_id = session_id;
  // Replaces the whole proof with a fresh one, so ports or flags from an earlier attempt cannot
  // help to complete this one. Setters must therefore run after the reset.
  machine.proof = Setup2RecordProof{};
  machine.last_transition = "reset:" + reason;
  machine.last_error.clear();
}

bool transition_setup2_record(Setup2RecordMachine& machine, Setup2RecordState expected, Setup2RecordState next,
                              const std::string& op, std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  const std::string head = session_head(machine.session_id);
  auto keys = [&](Setup2RecordState) {
    // A reference, not a copy, which is sound because the mutex is held for the whole transition.
    // The line shows the proof as stored at that moment, so call the setters before the transition
    // that should report their values.
    const Setup2RecordProof& p = machine.proof;
    return TransitionKeys{head, " dataPort=" + std::to_string(p.dataPort) +
                                    " controlPort=" + std::to_string(p.controlPort) +
                                    " key=" + bool_text(p.key_present) + " iv=" + bool_text(p.iv_present) +
                                    " record_status=" + std::to_string(p.record_status)};
  };
  return checked_transition_locked<Setup2RecordState>({machine.state, machine.last_transition, machine.last_error},
                                                      {expected, next, op}, "WIP016H4_SETUP2_RECORD_PROOF",
                                                      setup2_record_state_name, keys, head, log);
}

bool fail_setup2_record(Setup2RecordMachine& machine, Setup2RecordFailure failure, const std::string& detail,
                        std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.failure = failure;
  // The proof fields keep their values for later snapshots. The state alone makes the proof
  // incomplete from here on, even if both ports, both flags and status 200 are already stored.
  machine.state = Setup2RecordState::Failed;
  machine.last_error = detail;
  machine.last_transition = std::string("fail:") + setup2_record_failure_name(failure);
  append_fail_line(log, "WIP016H4_SETUP2_RECORD_PROOF", session_head(machine.session_id),
                   setup2_record_failure_name(failure), detail, " rtp_allowed=false");
  return false;
}

// Stores the three ports under one lock, so no reader sees a mix of old and new ones. Zero is
// accepted and means missing: a zero data or control port keeps the proof incomplete, while a zero
// timing port does not.
void set_setup2_record_ports(Setup2RecordMachine& machine, uint16_t data_port, uint16_t control_port,
                             uint16_t timing_port) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.proof.dataPort = data_port;
  machine.proof.controlPort = control_port;
  machine.proof.timingPort = timing_port;
}

// Overwrites both flags each time, so a later call with false takes back an earlier true.
void set_setup2_record_crypto(Setup2RecordMachine& machine, bool key_present, bool iv_present) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.proof.key_present = key_present;
  machine.proof.iv_present = iv_present;
}

void set_setup2_record_status(Setup2RecordMachine& machine, int32_t record_status, bool rtp_info) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  // Only the exact value 200 satisfies the proof; another success code such as 204 would leave it
  // incomplete. The state is not moved here, so the transition to RecordComplete is still needed.
  machine.proof.record_status = record_status;
  machine.proof.rtp_info = rtp_info;
}

bool is_setup2_record_proof_complete(Setup2RecordMachine& machine) {
  // State and proof are read under the same lock, so a reset cannot slip in between the two and
  // mix values from different runs.
  std::lock_guard<std::mutex> lock(machine.mutex);
  return proof_complete(machine.state, machine.proof);
}

// Returns the whole proof by value, including the crypto flags and the RECORD status, not just the
// ports. The copy is made before the lock is released and does not follow later changes. It is
// handed out in any state, so nonzero ports here do not mean that the proof is complete.
Setup2RecordProof copy_setup2_record_ports(Setup2RecordMachine& machine) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  return machine.proof;
}

std::string format_setup2_record_snapshot(Setup2RecordMachine& machine, const std::string& prefix) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  const Setup2RecordProof& p = machine.proof;
  std::string out = prefix + ": session_id=" + std::to_string(machine.session_id);
  out.append(" state=").append(setup2_record_state_name(machine.state));
  out.append(" failure=").append(setup2_record_failure_name(machine.failure));
  out.append(" dataPort=").append(std::to_string(p.dataPort));
  out.append(" controlPort=").append(std::to_string(p.controlPort));
  out.append(" timingPort=").append(std::to_string(p.timingPort));
  out.append(" key=").append(bool_text(p.key_present)).append(" iv=").append(bool_text(p.iv_present));
  out.append(" record_status=").append(std::to_string(p.record_status));
  out.append(" rtp_info=").append(bool_text(p.rtp_info));
  // Worked out afresh from the same locked fields printed above, so a false here can be explained
  // by the state, ports, flags or status in the same text.
  out.append(" proof_complete=").append(bool_text(proof_complete(machine.state, p)));
  append_last_fields(out, machine.last_transition, machine.last_error);
  return out;
}
