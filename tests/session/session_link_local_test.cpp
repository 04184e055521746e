// The whole session, SETUP1 to TEARDOWN, to a receiver typed as an IPv6
// link-local address with its zone, inside a network namespace the test makes
// (a veth link with fe80::1): the zone goes into the socket host and into the
// bracketed URI of every request, as the receiver reads it.
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>

#include "support/child_checks.h"
#include "net/typed_receiver_address.h"
#include "support/session_emulator_support.h"
#include "support/netns.h"

namespace {

// Lays the veth link, starts the receiver emulator on its address, then drives one session through
// pairing, SETUP/RECORD and TEARDOWN. A failed check does not end the run: failures gather in the
// report, which the test below prints and searches for FAIL. Only a missing emulator port or an
// unparsed address returns early, since every later step needs both.
std::string session_over_link_local() {
  ChildChecks c;
  c.check(run_ip({"link", "set", "lo", "up"}).empty(), "lo up");
  c.check(run_ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}).empty(), "veth pair");
  c.check(run_ip({"link", "set", "v0", "up"}).empty(), "v0 up");
  c.check(run_ip({"link", "set", "v1", "up"}).empty(), "v1 up");
  // With nodad the kernel skips duplicate address detection, so the address is not left tentative
  // and the emulator can bind it at once.
  c.check(run_ip({"addr", "add", "fe80::1/64", "dev", "v0", "nodad"}).empty(), "link-local address");
  // The zone is the interface's index, so index 3 gives fe80::1%3. It is read after v0 exists, as
  // if_nametoindex returns 0 for an unknown name.
  const std::string scoped = "fe80::1%" + std::to_string(if_nametoindex("v0"));
  const ShortRtspTimeout timeout;
  ReceiverEmulator emulator({"--host", scoped});
  c.check(emulator.port() != 0, "emulator on " + scoped);
  if (emulator.port() == 0) return c.report;
  ControlSession session;
  std::string lines;
  const auto typed = parse_typed_receiver_address("[" + scoped + "]:" + std::to_string(emulator.port()));
  c.check(typed.has_value(), "typed address parsed");
  if (!typed) return c.report;
  const ReceiverRecord receiver = make_manual_receiver_record(*typed);
  c.check(arm_and_connect(session, receiver, lines, "", true), "paired over link-local");
  const SetupRecordResult result = setup_record_current_session(session, receiver, StreamContract{}, lines);
  c.check(is_setup_record_proof_complete(result), "SETUP/RECORD complete");
  c.check(snapshot_transport_chain_proof(session).m4, "first time-sync sent");
  c.check(session.transport.destination_address == scoped, "destination " + session.transport.destination_address);
  c.contains(lines, "SETUP1 ENCRYPTED_TX: uri=rtsp://[" + scoped + "]/" + session.session_uuid, "lines");
  // The check of m4 above reads the session's own state; this one needs the packet to have
  // arrived.
  c.check(!emulator.wait_events({"\"event\": \"control_datagram\"", "\"pt\": 84"}).empty(), "PT84 at the receiver");
  std::string down;
  send_every_live_request_then_teardown(session, down);
  c.contains(down, "TEARDOWN encrypted RTSP sent: status=200", "teardown");
  const std::vector<std::string> expected = whole_session_requests("rtsp://[" + scoped + "]/" + session.session_uuid);
  const std::vector<std::string> read = encrypted_requests_as_read(emulator);
  // Running to the longer list catches both errors: with 9 requests read and 10 expected, index 9
  // reads "(none)"; with one too many, the bound on i fails before expected[i] is touched.
  for (size_t i = 0; i < std::max(read.size(), expected.size()); ++i) {
    const std::string got = i < read.size() ? read[i] : "(none)";
    c.check(i < expected.size() && got == expected[i], "request " + std::to_string(i) + " read as " + got);
  }
  // The session's log joins the report only after a failure, so a passing run returns it empty.
  if (!c.report.empty()) c.note(lines);
  return c.report;
}

TEST(SessionLinkLocal, WholeSequenceToAScopedIpv6Receiver) {
  const NamespaceRun run = run_in_network_namespace(session_over_link_local, std::chrono::seconds(60));
  ASSERT_TRUE(run.created) << "a test network namespace is required and could not be made: " << run.report;
  EXPECT_EQ(run.exit_code, 0) << run.report;
  EXPECT_EQ(run.report.find("FAIL"), std::string::npos) << run.report;
}

}  // namespace
