// The control session summary, the pairing bootstrap proof and the session
// health report.
#include "core/session_report.h"

#include <gtest/gtest.h>

#include "support/line_check.h"

namespace {
using fsm_test::parse_kv_line;

// Shared prefix of three key=value pairs. It ends without a space, so each expected text that
// follows it starts with one, as in " connected=0".
const std::string kBuild =
    "build_package=duVUrav_RC3A_COUNTER_FORENSICS_AND_FILE_FSM_CLEANUP "
    "fix_id=duVUrav_RC3A_COUNTER_FORENSICS_AND_FILE_FSM_CLEANUP "
    "strict_path_guard=duVUrav";

TransportChainProof all_true() {
  TransportChainProof p;
  p.m1 = p.m2 = p.m3 = p.m4 = p.m5 = p.m6 = p.m7 = p.m8 = p.m9 = p.m10 = true;
  return p;
}

TEST(ControlSessionSummary, NeverConnectedAndStreaming) {
  ControlSession session;
  // The uuid is read back from the fresh session instead of being written out, so this check holds
  // whatever default the type gives it.
  EXPECT_EQ(format_control_session_summary(session),
            kBuild + " connected=0 session_uuid=" + session.session_uuid +
                " stream_id=0 dataPort=0 strict_homepod_audio_ok=0");
  session.connected = true;
  session.session_uuid = "6F1C2E3A-0000-4000-8000-000000000001";
  // This is 2^64-1, the largest unsigned 64-bit value. Formatting through a signed or narrower
  // type would print something else.
  session.stream_id = 18446744073709551615ULL;
  session.data_port = 6000;
  session.proof = all_true();
  EXPECT_EQ(format_control_session_summary(session),
            kBuild +
                " connected=1 session_uuid=6F1C2E3A-0000-4000-8000-000000000001 stream_id=18446744073709551615 "
                "dataPort=6000 strict_homepod_audio_ok=1");
}

TEST(HkpBootstrapProofLine, FailedPairingEndsWithItsError) {
  HkpBootstrapProof proof;
  proof.tcp_connected = proof.get_info_attempted = proof.get_info_ok = proof.m1_sent = true;
  proof.pin = "2963";
  proof.m1_body_hex = "000101060100";
  proof.last_error = "M2 read failed";
  const std::string line = format_hkp_bootstrap_proof(proof, "HKP_PAIRING_PROOF");
  EXPECT_EQ(line,
            "HKP_PAIRING_PROOF: tcp_connected=true get_info_attempted=true get_info_ok=true m1_sent=true "
            "m2_received=false m3_sent=false m4_received=false control_cipher_installed=false pin=2963 "
            "m1_body_hex=000101060100 session_key_hash_only= last_error=M2 read failed");
  // An empty last_error must drop the whole key, not leave "last_error=" behind. The tail proves
  // it: "session_key_hash_only=" is 22 characters and the hash 16, so the last 38 characters are
  // exactly that pair.
  proof.last_error.clear();
  proof.session_key_hash_only = "0123456789abcdef";
  const std::string ok = format_hkp_bootstrap_proof(proof, "HKP_PAIRING_PROOF");
  EXPECT_EQ(ok.substr(ok.size() - 38), "session_key_hash_only=0123456789abcdef");
  EXPECT_TRUE(parse_kv_line(ok).has_value());
}

struct ReportHealthCase {
  const char* label;
  // Held as a plain integer so that a case can carry a number without a state name: 9 is expected
  // to print as "Unknown".
  int32_t state;
  std::string state_name;
  TransportChainProof proof;
  std::string readiness;
};

// With m9 cleared, the ten single flags are still expected as 1 and just strict_homepod_audio_ok
// drops to 0. The strict flag is therefore the one place where a missing m9 shows.
TransportChainProof all_but_m9() {
  TransportChainProof p = all_true();
  p.m9 = false;
  return p;
}

// m3 feeds two flags: with it alone set, both setup_record_ok and crypto_material_ok are expected
// as 1 and the other nine as 0.
TransportChainProof only_m3() {
  TransportChainProof p;
  p.m3 = true;
  return p;
}

class SessionHealthReport : public ::testing::TestWithParam<ReportHealthCase> {};

TEST_P(SessionHealthReport, StateNameAndReadinessFlags) {
  SessionHealthRecord record;
  record.session_id = 12;
  record.receiver = "Living-Room@192.0.2.10:7000";
  record.state = static_cast<SessionHealthState>(GetParam().state);
  store_session_chain_proof(record, GetParam().proof);
  // The formatter is given a snapshot, so the proof has to be stored in the record before this
  // copy is taken.
  const SessionHealthSnapshot copy = snapshot_session_health(record);
  const std::string line = format_session_health_report(copy, "SESSION_HEALTH");
  EXPECT_EQ(line, "SESSION_HEALTH: " + kBuild + " session_id=12 state=" + GetParam().state_name +
                      " receiver=Living-Room@192.0.2.10:7000 " + GetParam().readiness);
  const auto parsed = parse_kv_line(line);
  ASSERT_TRUE(parsed.has_value());
  // The 17 pairs are 3 from kBuild, then session_id, state and receiver, then 11 readiness flags.
  // A field added to the report changes this count as well as the expected text.
  EXPECT_EQ(parsed->pairs.size(), 17u);
}

// The first case pairs Faulted with a full proof and still expects strict_homepod_audio_ok=1: the
// flags follow the proof, and the state does not mask them.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionHealthReport,
    ::testing::Values(
        ReportHealthCase{"FaultedAllTrue", 7, "Faulted", all_true(),
                   "discovery_ok=1 endpoint_ok=1 setup_record_ok=1 crypto_material_ok=1 rtp_worker_started=1 "
                   "first_rtp_packet_sent=1 pt84_sent=1 pt85_rtx_fulfilled=1 feedback_ok=1 buffer_progress_ok=1 "
                   "strict_homepod_audio_ok=1"},
        ReportHealthCase{"OnlyM9Missing", 4, "Running", all_but_m9(),
                   "discovery_ok=1 endpoint_ok=1 setup_record_ok=1 crypto_material_ok=1 rtp_worker_started=1 "
                   "first_rtp_packet_sent=1 pt84_sent=1 pt85_rtx_fulfilled=1 feedback_ok=1 buffer_progress_ok=1 "
                   "strict_homepod_audio_ok=0"},
        ReportHealthCase{"M3TwiceUnknownState", 9, "Unknown", only_m3(),
                   "discovery_ok=0 endpoint_ok=0 setup_record_ok=1 crypto_material_ok=1 rtp_worker_started=0 "
                   "first_rtp_packet_sent=0 pt84_sent=0 pt85_rtx_fulfilled=0 feedback_ok=0 buffer_progress_ok=0 "
                   "strict_homepod_audio_ok=0"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
