#pragma once
// The working state of one SETUP/RECORD call, shared by its stages (entry,
// identity parity, SETUP1 with the event channel, SETUP2, RECORD) and read by
// the verdict line at every exit. Lives on the caller's stack for one call.
#include <cstdint>
#include <string>

#include "control/stream_contract.h"
#include "fsm/event_channel.h"
#include "fsm/setup1_event.h"
#include "fsm/setup2_record.h"
#include "net/receiver_records.h"
#include "session/control_session.h"
#include "session/setup_record_result.h"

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
