// The session health report: the build fields, the state's name, the
// receiver and the eleven readiness flags of the proof.
#include "playback/health/session_health.h"

#include <gtest/gtest.h>

#include "core/build_info.h"
#include "support/line_check.h"
#include "support/line_check.h"

namespace {
using fsm_test::parse_kv_line;

// Sets ten flags while the report prints eleven: m3 feeds both setup_record_ok and
// crypto_material_ok, as the case built from only_m3() shows.
TransportChainProof all_true() {
  TransportChainProof p;
  p.m1 = p.m2 = p.m3 = p.m4 = p.m5 = p.m6 = p.m7 = p.m8 = p.m9 = p.m10 = true;
  return p;
}

// The state is a raw integer so that a case can pass a value with no enumerator, such as 9,
// through the cast in the test body.
struct ReportHealthCase {
  const char* label;
  int32_t state;
  std::string state_name;
  TransportChainProof proof;
  std::string readiness;
};

// With m9 alone cleared, the expected line differs from the all-true one in
// strict_homepod_audio_ok only, so the other ten flags must not depend on m9.
TransportChainProof all_but_m9() {
  TransportChainProof p = all_true();
  p.m9 = false;
  return p;
}

// Relies on a default-constructed proof having its flags false; the case expects nine zeros beside
// the two flags of m3.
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
  const SessionHealthSnapshot copy = snapshot_session_health(record);
  const std::string line = format_session_health_report(copy, "SESSION_HEALTH");
  EXPECT_EQ(line, "SESSION_HEALTH: " + build_fields() + " session_id=12 state=" + GetParam().state_name +
                      " receiver=Living-Room@192.0.2.10:7000 " + GetParam().readiness);
  // The eleven flags with session_id, state and receiver make 14 pairs, which leaves three for
  // build_fields(). The comparison above calls build_fields() itself, so only this count notices a
  // build field added or dropped.
  const auto parsed = parse_kv_line(line);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->pairs.size(), 17u);
}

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
