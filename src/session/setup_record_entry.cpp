/*
 * Passes one call on unchanged to one of two sequences; a stream that is not buffered uses the
 * current session even with both probe switches on.
 */
#include "session/setup_record_entry.h"

#include "session/contract_probe.h"
#include "session/setup_record.h"

SetupRecordResult run_setup_record(ControlSession& session, const ReceiverRecord& receiver,
                                   const StreamContract& contract, std::string& lines) {
  if (contract.type103_contract_probe && contract.fresh_session_per_candidate && is_buffered_stream(contract)) {
    return run_fresh_contract_probe(session, receiver, contract, lines);
  }
  return setup_record_current_session(session, receiver, contract, lines);
}
