// The stretch of a SETUP/RECORD call before SETUP1, against the receiver
// emulator: the probe switches alone change nothing, the receiver-network
// epoch guard, and the identity parity that completes a record from the GET
// /info answer pairing kept. A refusal sends no SETUP at all. Also the attempt
// count and the per-session reset of the proofs.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "session/setup_record_entry.h"
#include "session/teardown.h"
#include "support/session_emulator_support.h"

namespace {

constexpr const char* kEmulatedId = "AA:BB:CC:DD:EE:01";  // the emulator's GET /info deviceID

// A record as a port scan would leave it, with QOSCAN in place of a real RAOP id. That mark
// matters even when a device id is given: without a usable GET /info answer the record is still
// refused, with kPseudo.
ReceiverRecord scanned_pseudo_record(std::string device_id = "") {
  ReceiverRecord r;
  r.name = "Scanned";
  r.device_id = std::move(device_id);
  r.raop_id = "QOSCAN";
  r.raop_instance = "QOSCAN@127.0.0.1";
  return r;
}

// Takes the two ids apart so that a case can give one, both, or two that disagree. No address is
// set: the parameterized test adds one, and the tests further down rely on its absence.
ReceiverRecord with_ids(std::string device_id, std::string raop_device_id) {
  ReceiverRecord r;
  r.name = "Emulated Receiver";
  r.device_id = std::move(device_id);
  r.raop_device_id = std::move(raop_device_id);
  return r;
}

// Holds two records because the guard compares the identity stored at connect with the one handed
// to SETUP. The cases differ in these, in the emulator's arguments and in the generation.
struct EntryCase {
  const char* name;
  std::vector<std::string> knobs;
  ReceiverRecord at_connect;  // address and port are filled in
  ReceiverRecord at_setup;
  bool zero_generation;
  bool complete;
  // Texts that must appear in the output of the SETUP call. They also decide whether a
  // GET_INFO_IDENTITY_PARITY line is expected at all.
  std::vector<std::string> parts;
};

class SetupRecordEntry : public testing::TestWithParam<EntryCase> {};

// Connects with one record, runs SETUP/RECORD with the other, then checks the outcome twice: in
// the log lines and in what the emulator received.
TEST_P(SetupRecordEntry, GuardsBeforeSetup1) {
  const ShortRtspTimeout timeout;
  const EntryCase& c = GetParam();
  ReceiverEmulator emulator(c.knobs);
  ASSERT_NE(emulator.port(), 0);
  // Gives both records the same address and port, so the endpoint matches in each case and only
  // identity or generation can fail the guard.
  const auto placed = [&](ReceiverRecord r) {
    r.addrs = {"127.0.0.1"};
    r.raop_port = emulator.port();
    return r;
  };
  ControlSession session;
  std::string lines;
  // The connection must stand even in the cases that are refused, since the refusal under test
  // comes later, before SETUP1.
  ASSERT_TRUE(arm_and_connect(session, placed(c.at_connect), lines)) << lines;
  // Overwritten after connecting, so endpoint and identity still match and the zero generation
  // alone fails the guard.
  if (c.zero_generation) session.receiver_network_generation = 0;
  StreamContract contract;
  contract.type103_contract_probe = contract.fresh_session_per_candidate = true;  // not buffered: no probe
  // Separate from the connect lines, so the searches below see only what the SETUP call wrote.
  std::string out;
  const SetupRecordResult result = run_setup_record(session, placed(c.at_setup), contract, out);
  EXPECT_EQ(is_setup_record_proof_complete(result), c.complete) << out;
  for (const std::string& part : c.parts) EXPECT_TRUE(contains(out, part)) << part << "\n" << out;
  EXPECT_FALSE(contains(out, "FRESH_CONTRACT_PROBE")) << out;
  // GET /info is consulted only for a record without a device id or a pseudo record.
  const bool fills = std::any_of(c.parts.begin(), c.parts.end(),
                                 [](const std::string& p) { return contains(p, "GET_INFO_IDENTITY_PARITY"); });
  // Checked both ways: a case that lists no such line asserts that none is written.
  // another_device_answered_info, for one, is refused without it.
  EXPECT_EQ(contains(out, "GET_INFO_IDENTITY_PARITY: "), fills) << out;
  // One connection for the whole case: the SETUP call uses the one made above and opens no other,
  // refused or not.
  EXPECT_EQ(emulator.events({"\"event\": \"connected\""}).size(), 1u);
  // A complete call sends SETUP1 and SETUP2; a refused one must stop before either reaches the
  // receiver.
  EXPECT_EQ(emulator.events({"\"method\": \"SETUP\""}).size(), c.complete ? 2u : 0u);
  EXPECT_TRUE(contains(out, "WIP016H9_FSM_VERDICT: ")) << out;
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(session, down));
}

// The two refusals for a scanned record that GET /info could not complete: this one when it has no
// device id, kPseudo when it has one. They are std::string so that the cases can join them to
// literals with +.
const std::string kMissing = "receiver deviceID missing; QOSCAN/manual TCP probe is not enough for encrypted SETUP1";
const std::string kPseudo =
    "receiver identity came from QOSCAN/MANUAL pseudo record; run full Bonjour merge or enter real RAOP deviceID";

// The cases pair up. With GET /info answering 404, a record with a device id completes and a
// scanned one without is refused; with a normal answer the scanned one completes too. Ids
// differing only in letter case count as a mismatch. The last argument turns each name into a test
// name, so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Emulator, SetupRecordEntry,
    testing::Values(
        EntryCase{"device_id_alone_needs_no_info",
                  {"--fault", "info_status_404"},
                  with_ids(kEmulatedId, ""),
                  with_ids(kEmulatedId, ""),
                  false,
                  true,
                  {"endpoint_match=true identity_match=true "}},
        EntryCase{"generation_zero_fails_the_guard",
                  {},
                  with_ids(kEmulatedId, ""),
                  with_ids(kEmulatedId, ""),
                  true,
                  false,
                  {"RC3A_RECEIVER_NETWORK_EPOCH_SETUP1_GUARD: receiver_network_generation=0 endpoint_match=true "
                   "identity_match=true ",
                   "M3 RECORD_SETUP_KEY_IV_PRESENT: false RC3A receiver-network epoch mismatch before SETUP1; "
                   "stale endpoint/session rejected\n"}},
        EntryCase{"another_receiver_fails_the_guard",
                  {},
                  with_ids(kEmulatedId, ""),
                  with_ids("AA:BB:CC:DD:EE:02", ""),
                  false,
                  false,
                  {"endpoint_match=true identity_match=false "}},
        // No device id, but the RAOP device id is the identity connect stored:
        // the guard passes and GET /info fills the device id.
        EntryCase{"identity_by_raop_device_id",
                  {},
                  with_ids(kEmulatedId, ""),
                  with_ids("", kEmulatedId),
                  false,
                  true,
                  {"identity_match=true ",
                   "GET_INFO_IDENTITY_PARITY: filled_receiver_deviceID_from_GET_INFO=true device_id=AA:BB:CC:DD:EE:01 "
                   "model=EmulatedReceiver1,1 "}},
        EntryCase{"scanned_record_completed_from_info",
                  {},
                  scanned_pseudo_record(),
                  scanned_pseudo_record(),
                  false,
                  true,
                  {"GET_INFO_IDENTITY_PARITY: filled_receiver_deviceID_from_GET_INFO=true device_id=AA:BB:CC:DD:EE:01 ",
                   " original_selected="}},
        EntryCase{"scanned_record_without_info",
                  {"--fault", "info_status_404"},
                  scanned_pseudo_record(),
                  scanned_pseudo_record(),
                  false,
                  false,
                  {"GET_INFO_IDENTITY_PARITY: fill_failed=",
                   "M3 RECORD_SETUP_KEY_IV_PRESENT: false receiver identity parity failed before SETUP1: " + kMissing,
                   "zeVAdez RECEIVER_IDENTITY_PARITY: selected=", " raop=true companion=false get_info_deviceid=\n"}},
        EntryCase{"scanned_record_with_id_and_empty_info",
                  {"--fault", "info_empty_body"},
                  scanned_pseudo_record(kEmulatedId),
                  scanned_pseudo_record(kEmulatedId),
                  false,
                  false,
                  {"GET_INFO_IDENTITY_PARITY: fill_failed=", "parity failed before SETUP1: " + kPseudo}},
        // The record names a device and another one answered GET /info: no SETUP.
        EntryCase{"another_device_answered_info",
                  {},
                  with_ids("AA:BB:CC:DD:EE:02", ""),
                  with_ids("AA:BB:CC:DD:EE:02", ""),
                  false,
                  false,
                  {"M3 RECORD_SETUP_KEY_IV_PRESENT: false receiver identity parity failed before SETUP1: GET /info "
                   "deviceID AA:BB:CC:DD:EE:01 is not the selected receiver's AA:BB:CC:DD:EE:02\n"}},
        EntryCase{"ids_differing_in_case",
                  {},
                  with_ids(kEmulatedId, "aa:bb:cc:dd:ee:01"),
                  with_ids(kEmulatedId, "aa:bb:cc:dd:ee:01"),
                  false,
                  false,
                  {"parity failed before SETUP1: AirPlay deviceID and RAOP deviceID mismatch: "
                   "deviceID=AA:BB:CC:DD:EE:01 raop_device_id=aa:bb:cc:dd:ee:01\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads the attempt number from the first SOAK_TRACE_BEGIN line, or gives 0 if there is none. The
// caller therefore checks for 0 before comparing.
uint64_t attempt_of(const std::string& lines) {
  std::smatch m;
  if (!std::regex_search(lines, m, std::regex("SOAK_TRACE_BEGIN: attempt=([0-9]+) "))) return 0;
  return std::stoull(m[1]);
}

// The session is neither armed nor connected, and both calls stop at the missing endpoint. Each
// must still write its trace and verdict lines and use up an attempt number.
TEST(SetupRecordAttempts, CountUpEvenWhenACallFailsEarly) {
  ControlSession session;
  const ReceiverRecord nowhere = with_ids(kEmulatedId, "");  // no address: no endpoint
  std::string first;
  std::string second;
  (void)setup_record_current_session(session, nowhere, StreamContract{}, first);
  (void)setup_record_current_session(session, nowhere, StreamContract{}, second);
  EXPECT_TRUE(contains(first, "M3 RECORD_SETUP_KEY_IV_PRESENT: false no RAOP IPv4/IPv6 endpoint; SETUP/RECORD not "
                              "attempted prefer_ipv6=false\n"))
      << first;
  EXPECT_TRUE(contains(first, " bonjour_state=EndpointMissing ")) << first;
  // The verdict shows that the call ended before any request was begun.
  EXPECT_TRUE(contains(first, " rtsp_tx_setup1=NotStarted rtsp_tx_setup2=NotStarted rtsp_tx_record=NotStarted ")) << first;
  EXPECT_TRUE(contains(first, " allow_rtp=false ")) << first;
  ASSERT_NE(attempt_of(first), 0u) << first;
  // Compared with the first call's number, so nothing is assumed about where the count starts.
  EXPECT_EQ(attempt_of(second), attempt_of(first) + 1) << second;
}

// The scan's two proofs are the only ones a new session keeps: storing them
// touches nothing else, and the per-session reset of the next call (even one
// that fails at once) starts every other proof afresh.
TEST(PerSessionReset, KeepsOnlyTheScanProofs) {
  ControlSession session;
  // Stands in for an earlier session: these values must outlast the storing of the scan proofs and
  // then vanish in the next call's reset.
  update_session_proof(session, [](TransportChainProof& p) {
    p.m3 = p.m4 = p.m5 = true;
    p.m3_text = "earlier session";
    p.packets = 99;
  });
  TransportChainProof scan;
  scan.m7 = scan.m8 = true;
  scan.m7_text = "merged";
  scan.m8_text = "endpoint";
  // Set against the stored m3=true and packets=99. If storing copied the whole struct and not just
  // m7, m8 and their texts, these two would show it.
  scan.m3 = false;
  scan.packets = 1;
  store_bonjour_endpoint_proofs(session, scan);
  TransportChainProof stored = snapshot_transport_chain_proof(session);
  EXPECT_TRUE(stored.m7 && stored.m8 && stored.m3 && stored.m4 && stored.m5);
  EXPECT_EQ(stored.m3_text, "earlier session");
  EXPECT_EQ(stored.packets, 99u);
  EXPECT_EQ(stored.m7_text, "merged");

  // Without an address the call fails at once, so the reset has to come before the endpoint check
  // for the old proofs to be gone.
  std::string lines;
  (void)setup_record_current_session(session, with_ids(kEmulatedId, ""), StreamContract{}, lines);
  const TransportChainProof fresh = snapshot_transport_chain_proof(session);
  EXPECT_TRUE(fresh.m7 && fresh.m8);
  EXPECT_EQ(fresh.m8_text, "endpoint");
  // These were true before the call and the early failure gives no chance to earn them again, so
  // false shows the reset.
  EXPECT_FALSE(fresh.m4 || fresh.m5);
  EXPECT_EQ(fresh.packets, 0u);
  EXPECT_FALSE(fresh.m3);  // and its text names why this call failed
  // Only the start is compared. The text must have replaced "earlier session", which the store
  // step had left in place.
  EXPECT_EQ(fresh.m3_text.rfind("no RAOP IPv4/IPv6 endpoint", 0), 0u) << fresh.m3_text;
}

}  // namespace
