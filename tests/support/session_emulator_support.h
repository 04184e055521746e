#pragma once
// A control session against the receiver emulator: the receiver record that
// points at it and the connect-and-SETUP/RECORD steps every test starts with.
#include <string>
#include <vector>

#include "support/receiver_emulator_process.h"
#include "session/connect_pair.h"
#include "session/feedback_request.h"
#include "session/session_serializer.h"
#include "session/setup_record.h"
#include "session/soft_flush.h"
#include "session/teardown.h"
#include "session/volume_request.h"
#include "support/test_support.h"
#include "support/text_lines.h"

inline ReceiverRecord emulated_receiver(std::vector<std::string> addresses, uint16_t port) {
  ReceiverRecord r;
  r.name = "Emulated Receiver";
  r.device_id = "AA:BB:CC:DD:EE:01";
  r.raop_port = port;
  r.addrs = std::move(addresses);
  return r;
}

// Arms, connects and pairs; true when paired.
inline bool arm_and_connect(ControlSession& session, const ReceiverRecord& receiver, std::string& lines,
                            const char* pin = "", bool prefer_ipv6 = false) {
  arm_session_serializer(session, lines);
  return connect_with_pin(session, receiver, pin, lines, prefer_ipv6);
}

using duv_test::contains;

// Keeps every RTSP wait short enough that a silent receiver ends a test quickly.
struct ShortRtspTimeout {
  duv_test::ScopedEnv env{"DUVURAV_WIP016H3_RTSP_IO_TIMEOUT_MS", "2000"};
};

// A receiver emulator started with the given knobs and a session armed,
// connected and paired to it on IPv4 loopback; `connected` says whether that worked.
struct ConnectedEmulator {
  explicit ConnectedEmulator(const std::vector<std::string>& knobs = {}, const char* pin = "")
      : emulator(knobs), receiver(emulated_receiver({"127.0.0.1"}, emulator.port())) {
    connected = emulator.port() != 0 && arm_and_connect(session, receiver, lines, pin);
  }
  ReceiverEmulator emulator;
  ReceiverRecord receiver;
  ControlSession session;
  std::string lines;
  bool connected = false;
};

// SETUP1, SETUP2 and RECORD on a connected emulator: a receiver takes the live
// requests (/feedback, FLUSH, SET_PARAMETER) only of a session it recorded.
inline bool start_recording(ConnectedEmulator& run) {
  return run.connected &&
         is_setup_record_proof_complete(setup_record_current_session(run.session, run.receiver, StreamContract{}, run.lines));
}

// After SETUP/RECORD: one /feedback, FLUSH and SET_PARAMETER each, then
// TEARDOWN; their outcome lines go to `lines`.
inline void send_every_live_request_then_teardown(ControlSession& session, std::string& lines) {
  (void)send_feedback(session, lines);
  (void)send_soft_flush_reanchor(session, 1, 352, lines);
  std::string volume;
  (void)send_volume_set_parameter(session, -20.0f, volume);
  lines += volume + "\n";
  (void)teardown_and_disconnect(session, lines);
}

// "METHOD uri" of every encrypted request the receiver read, in order, once
// it has read TEARDOWN.
inline std::vector<std::string> encrypted_requests_as_read(const ReceiverEmulator& emulator) {
  (void)emulator.wait_events({"\"event\": \"request\"", "\"method\": \"TEARDOWN\""});
  std::vector<std::string> read;
  for (const std::string& line : emulator.events({"\"event\": \"request\"", "\"phase\": \"encrypted\""}))
    read.push_back(json_text_field(line, "method") + " " + json_text_field(line, "uri"));
  return read;
}

// What encrypted_requests_as_read gives for a whole session on `uri`.
inline std::vector<std::string> whole_session_requests(const std::string& uri) {
  return {"SETUP " + uri,   "SETUP " + uri,         "RECORD " + uri,   "POST " + uri + "/feedback",
          "FLUSH " + uri,   "SET_PARAMETER " + uri, "TEARDOWN *"};
}
