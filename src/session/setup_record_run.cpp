/*
 * Records a stage failure in the session proof and the log, without touching the machines.
 */
#include "session/setup_record_run.h"

bool fail_setup_record(SetupRecordRun& run, const std::string& reason) {
  update_session_proof(run.session, [&](TransportChainProof& p) {
    p.m3 = false;
    p.m3_text = reason;
  });
  run.lines += "M3 RECORD_SETUP_KEY_IV_PRESENT: false " + reason + "\n";
  return false;
}
