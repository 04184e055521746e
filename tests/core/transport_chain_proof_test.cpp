/*
 * Pins down the texts and decisions drawn from a record of ten pass flags, m1 to m10, and its
 * counters. The tests build a record by flag number, format it and split the report into lines:
 * banner, version and chain line at 0 to 2, the ten proofs at 3 to 12, the verdict from 13 on.
 * Others feed in counters to decide m10, read the readiness flags back, or copy and move whole
 * records. Each record starts from init_transport_chain_proof, so no test depends on another.
 */
#include "core/transport_chain_proof.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/build_info.h"
#include "support/text_lines.h"

namespace {

using Flag = bool TransportChainProof::*;
// Entry n - 1 points to the flag of proof n, which lets the tests set or clear flags by number.
// The flags m11, m13, m14 and m15 stay out, because transport_chain_all_true does not depend on
// them.
constexpr Flag kChain[] = {&TransportChainProof::m1, &TransportChainProof::m2, &TransportChainProof::m3,
                           &TransportChainProof::m4, &TransportChainProof::m5, &TransportChainProof::m6,
                           &TransportChainProof::m7, &TransportChainProof::m8, &TransportChainProof::m9,
                           &TransportChainProof::m10};

// A proof with exactly the listed proofs (1-based) true.
TransportChainProof proof_with(std::initializer_list<int> true_proofs) {
  TransportChainProof proof = init_transport_chain_proof();
  // Numbers must lie in 1 to 10, as nothing checks the index: 7 picks kChain[6], while 0 or 11
  // would fall outside the array.
  for (int n : true_proofs) proof.*kChain[n - 1] = true;
  return proof;
}

using duv_test::lines_of;

// The report texts are spelled out here instead of being taken from the code under test, so a
// change of a single character in the report fails a test.
const std::string kFailVerdict =
    "TRANSPORT_RESULT: FAIL. M1-M10 transport gates are not all true; do not interpret this as a HomePod render "
    "verdict.";
const std::string kFirstPacketDiagnosis =
    "ACCEPTANCE_DIAGNOSIS: first encrypted RTP ALAC packet was not sent. Check RTP_TRACE_STEP_01 through "
    "RTP_TRACE_STEP_08.";
const std::string kPendingVerdict =
    "TRANSPORT_RESULT: PENDING. SETUP2/RECORD/M3/M4 are accepted, but RTP has not yet been fed its first ALAC "
    "packet. This is a startup preflight snapshot, not a failed transport verdict. Final M1-M10 is printed at close "
    "or terminal playback state.";
const std::string kPassVerdict =
    "TRANSPORT_RESULT: PASS. M1-M10 transport gates are true. This is transport proof, not audible HomePod render "
    "proof.";
const std::string kRenderExtension =
    "RENDER_EXTENSION_RESULT: REMOVED_IN_WIN015C11. M11/M13/M14/M15 telemetry proofs are not part of production "
    "transport.";
const std::string kCoreAudio =
    "TRANSPORT_RESULT_CORE_AUDIO: PASS_WITH_M5_CONDITIONAL. M1/M2/M3/M4/M6/M7/M8/M9/M10 are true; M5 PT85/RTX is "
    "receiver-origin conditional and no PT85 request arrived. This must not be treated as a tone-payload, RTP, "
    "ALAC, timing, feedback, or buffer-progress failure. strict_homepod_audio_ok remains false only because the "
    "legacy M1-M10 chain still requires M5=true.";
const std::string kM5Diagnosis =
    "M5_CONDITIONAL_DIAGNOSIS: receiver did not request retransmission during this session; awaiting "
    "receiver-origin PT85 is informational for stable playback/tone tests.";
const std::string kDiscoveryDiagnosis =
    "ACCEPTANCE_DIAGNOSIS: RTP/ALAC transport is proven; strict_homepod_audio_ok is false only because discovery "
    "endpoint gates are false. Fix M7/M8 by waiting for or reusing the _raop._tcp.local record; do not treat this "
    "as an ALAC/RTP sender failure.";

TEST(TransportChainProof, NewRecordHasStartValuesAndFailsWithFirstPacketDiagnosis) {
  const TransportChainProof proof = init_transport_chain_proof();
  // A new record is not all false: m15 starts true, so a test that needs it false has to clear it.
  EXPECT_TRUE(proof.m15);
  EXPECT_FALSE(proof.m11 || proof.m13 || proof.m14);
  EXPECT_EQ(format_transport_chain_line(proof, "P"),
            "P: M1=false M2=false M3=false M4=false M5=false M6=false M7=false M8=false M9=false M10=false "
            "m1_m10_transport_ok=false packets=0 bytes=0 ingress_frames=0 egress_frames=0 submitted_blocks=0 "
            "backpressure=0 closed=0");
  const std::vector<std::string> lines = lines_of(format_chain_version_proof(proof));
  // Three head lines, ten proof lines and two verdict lines: 3 + 10 + 2 = 15.
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[0], build_banner());
  EXPECT_EQ(lines[1],
            "zeVAdez M_CHAIN_VERSION_PROOF: package=duVUrav_RC3A_COUNTER_FORENSICS_AND_FILE_FSM_CLEANUP "
            "fix_id=duVUrav_RC3A_COUNTER_FORENSICS_AND_FILE_FSM_CLEANUP strict_path_guard=duVUrav");
  EXPECT_EQ(lines[2], format_transport_chain_line(proof, "M1_M10_TRANSPORT_CHAIN"));
  EXPECT_EQ(lines[13], kFailVerdict);
  EXPECT_EQ(lines[14], kFirstPacketDiagnosis);
}

TEST(TransportChainProof, ProofLinesFollowTheFixedOrderWithTheirTexts) {
  // The flags are listed out of order, which has no effect on the report: it keeps an order of its
  // own.
  TransportChainProof proof = proof_with({7, 3, 10});
  proof.m7_text = "merged";
  proof.m1_text = "not started";
  const std::vector<std::string> lines = lines_of(format_chain_version_proof(proof));
  // M7, M8 and M3 lead, then the rest follow by number. A proof without a text still ends in a
  // blank, because the separator after true or false is written either way.
  const std::vector<std::string> expected = {
      "M7 BONJOUR_MERGE_PROOF: true merged",       "M8 RAOP_ENDPOINT_PROOF: false ",
      "M3 RECORD_SETUP_KEY_IV_PRESENT: true ",     "M1 RTP_EGRESS_THREAD_STARTED: false not started",
      "M2 FIRST_ENCRYPTED_RTP_ALAC_UDP_SENT: false ", "M4 FIRST_PT84_TX: false ",
      "M5 PT85_RTX_FULFILLED: false ",             "M6 FEEDBACK_CONTROL_ONLY_OK: false ",
      "M9 OWNED_ROUTE_PROOF: false ",              "M10 BUFFER_PROGRESS_BACKPRESSURE_PROOF: true "};
  // Has to end the test when lines are missing, since begin() + 13 would then point past the end
  // of the vector.
  ASSERT_GE(lines.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 13), expected);
}

struct VerdictCase {
  const char* name;
  TransportChainProof proof;
  std::vector<std::string> verdict;  // the lines after the ten proof lines
  bool pending_chain_line;
};

// The state between an accepted setup and the first packet: m3, m4 and m9 true, m1 and m2 false,
// packets 0. The caller picks m7 and m8 to show that the pending verdict comes out with or without
// them, and the non-zero backpressure and closed counts show that these do not prevent it either.
TransportChainProof pending_proof(bool m7_m8) {
  TransportChainProof p = proof_with({3, 4, 9});
  p.m7 = p.m8 = m7_m8;
  p.backpressure = 3;
  p.closed = 1;
  return p;
}

// A single packet ends the pending state: the same flags then give the failure verdict.
TransportChainProof with_packets(TransportChainProof p) {
  p.packets = 1;
  return p;
}

// With m5 as the one false flag, its text decides the outcome. A text that says the receiver's
// request is still awaited adds the conditional pass and its diagnosis; another text leaves the
// bare failure line.
TransportChainProof all_but_m5(const char* m5_text) {
  TransportChainProof p = proof_with({1, 2, 3, 4, 6, 7, 8, 9, 10});
  p.m5_text = m5_text;
  return p;
}

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of a dump of the struct's bytes.
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class VerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictTest, VersionProofEndsInTheVerdictThatApplies) {
  const std::vector<std::string> lines = lines_of(format_chain_version_proof(GetParam().proof));
  ASSERT_GE(lines.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 13, lines.end()), GetParam().verdict);
  EXPECT_EQ(lines[2].starts_with("M1_M10_TRANSPORT_CHAIN_PENDING: "), GetParam().pending_chain_line) << lines[2];
}

// The cases also fix which diagnosis follows the failure line. A false m2 gives the first-packet
// one, even if m7 and m8 are false as well. With m2 true, a false m8 gives the discovery one,
// whether or not m7 holds. A false m9 alone gives none.
INSTANTIATE_TEST_SUITE_P(
    Proofs, VerdictTest,
    testing::Values(
        VerdictCase{"PendingWithoutDiscovery", pending_proof(false), {kPendingVerdict}, true},
        VerdictCase{"PendingWithDiscovery", pending_proof(true), {kPendingVerdict}, true},
        VerdictCase{"PendingShapeWithAPacketFails", with_packets(pending_proof(false)),
                    {kFailVerdict, kFirstPacketDiagnosis}, false},
        VerdictCase{"AllTrue", proof_with({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), {kPassVerdict, kRenderExtension}, false},
        VerdictCase{"M5AwaitingReceiver",
                    all_but_m5("listener_active=true awaiting receiver-origin PT85 "),
                    {kFailVerdict, kCoreAudio, kM5Diagnosis},
                    false},
        VerdictCase{"M5OtherText", all_but_m5("listener_active=false"), {kFailVerdict}, false},
        VerdictCase{"DiscoveryGatesFalse", proof_with({1, 2, 3, 4, 5, 6, 9, 10}), {kFailVerdict, kDiscoveryDiagnosis},
                    false},
        VerdictCase{"OnlyM8False", proof_with({1, 2, 3, 4, 5, 6, 7, 9, 10}), {kFailVerdict, kDiscoveryDiagnosis},
                    false},
        VerdictCase{"M2False", proof_with({1, 3, 4, 5, 6, 7, 8, 9, 10}), {kFailVerdict, kFirstPacketDiagnosis},
                    false},
        VerdictCase{"OnlyM9False", proof_with({1, 2, 3, 4, 5, 6, 7, 8, 10}), {kFailVerdict}, false}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

TEST(TransportChainProof, PendingLineIsTheCanonicalText) {
  const std::vector<std::string> lines = lines_of(format_chain_version_proof(pending_proof(false)));
  // M3, M4 and M9 print their values, while the other seven print what they wait for. The
  // backpressure and closed counts that pending_proof sets to 3 and 1 have no place in this form
  // of the line.
  EXPECT_EQ(lines[2],
            "M1_M10_TRANSPORT_CHAIN_PENDING: phase=post_record_pre_first_alac_packet not_a_failure=true "
            "M1=pending_until_first_alac_packet M2=pending_until_first_encrypted_rtp_send M3=true M4=true "
            "M5=pending_until_receiver_pt85_or_later_cache_request M6=pending_until_first_feedback_heartbeat "
            "M7=deferred_to_final_report M8=deferred_to_final_report M9=true M10=pending_until_first_pcm_block "
            "packets=0 bytes=0 ingress_frames=0 egress_frames=0 submitted_blocks=0");
}

TEST(TransportChainProof, AllTrueIgnoresRenderExtensionProofs) {
  TransportChainProof proof = proof_with({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  proof.m15 = false;
  EXPECT_TRUE(transport_chain_all_true(proof));
  for (Flag flag : kChain) {
    // A fresh copy in each round keeps exactly one flag false. Clearing them in the shared record
    // would pile up, and the first false flag would hide a later one that the check ignores.
    TransportChainProof one_false = proof;
    one_false.*flag = false;
    EXPECT_FALSE(transport_chain_all_true(one_false));
  }
}

struct ChainCounterCase {
  const char* name;
  // Filled by position: ingress frames, egress frames, submitted blocks, backpressure events,
  // closed events.
  AudioChainCounters counters;
  bool exception;
  const char* detail;
  bool m10;
  const char* text;
};

void PrintTo(const ChainCounterCase& c, std::ostream* os) { *os << c.name; }

class BufferProgressTest : public testing::TestWithParam<ChainCounterCase> {};

TEST_P(BufferProgressTest, DecidesM10AndItsText) {
  TransportChainProof proof = init_transport_chain_proof();
  const ChainCounterCase& c = GetParam();
  set_buffer_progress_proof(proof, c.counters, c.exception, c.detail);
  EXPECT_EQ(proof.m10, c.m10);
  EXPECT_EQ(proof.m10_text, c.text);
  // The counters must reach the record even when m10 comes out false: ClosedOnce still expects
  // closed to be 1.
  EXPECT_EQ(proof.ingress_frames, c.counters.ingress_frames);
  EXPECT_EQ(proof.closed, c.counters.closed);
}

// Backpressure alone does not spoil m10: Flowing has 2 such events and passes. One close, a worker
// exception or 10 frames in with 0 out each make it false. An empty exception detail is written as
// none.
INSTANTIATE_TEST_SUITE_P(
    Counters, BufferProgressTest,
    testing::Values(
        ChainCounterCase{"Flowing", {3520, 3168, 10, 2, 0}, false, "", true,
                    "ingress_frames=3520 egress_frames=3168 submitted_blocks=10 backpressure_events=2 closed_events=0 "
                    "audio_worker_exception=false audio_worker_exception_detail=none"},
        ChainCounterCase{"ClosedOnce", {1000000, 1000000, 999, 0, 1}, false, "", false,
                    "ingress_frames=1000000 egress_frames=1000000 submitted_blocks=999 backpressure_events=0 "
                    "closed_events=1 audio_worker_exception=false audio_worker_exception_detail=none"},
        ChainCounterCase{"WorkerException", {10, 10, 1, 0, 0}, true, "bad_alloc", false,
                    "ingress_frames=10 egress_frames=10 submitted_blocks=1 backpressure_events=0 closed_events=0 "
                    "audio_worker_exception=true audio_worker_exception_detail=bad_alloc"},
        ChainCounterCase{"NoEgress", {10, 0, 1, 0, 0}, false, "", false,
                    "ingress_frames=10 egress_frames=0 submitted_blocks=1 backpressure_events=0 closed_events=0 "
                    "audio_worker_exception=false audio_worker_exception_detail=none"}),
    [](const testing::TestParamInfo<ChainCounterCase>& info) { return std::string(info.param.name); });

TEST(TransportChainProof, ReadinessFlagsRepeatM3AndUseM9OnlyInTheStrictFlag) {
  EXPECT_EQ(format_readiness_flags(readiness_flags_of(proof_with({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}))),
            "discovery_ok=1 endpoint_ok=1 setup_record_ok=1 crypto_material_ok=1 rtp_worker_started=1 "
            "first_rtp_packet_sent=1 pt84_sent=1 pt85_rtx_fulfilled=1 feedback_ok=1 buffer_progress_ok=1 "
            "strict_homepod_audio_ok=1");
  // With m9 alone false, the ten single flags stay 1 and just the strict flag drops, so the strict
  // flag cannot be worked out from the others.
  EXPECT_EQ(format_readiness_flags(readiness_flags_of(proof_with({1, 2, 3, 4, 5, 6, 7, 8, 10}))),
            "discovery_ok=1 endpoint_ok=1 setup_record_ok=1 crypto_material_ok=1 rtp_worker_started=1 "
            "first_rtp_packet_sent=1 pt84_sent=1 pt85_rtx_fulfilled=1 feedback_ok=1 buffer_progress_ok=1 "
            "strict_homepod_audio_ok=0");
  // The crypto flag has no proof of its own and follows m3, so this one proof sets two flags.
  EXPECT_EQ(format_readiness_flags(readiness_flags_of(proof_with({3}))),
            "discovery_ok=0 endpoint_ok=0 setup_record_ok=1 crypto_material_ok=1 rtp_worker_started=0 "
            "first_rtp_packet_sent=0 pt84_sent=0 pt85_rtx_fulfilled=0 feedback_ok=0 buffer_progress_ok=0 "
            "strict_homepod_audio_ok=0");
}

TEST(TransportChainProof, CopiesCarryEveryFieldAndSelfAssignmentKeepsTheRecord) {
  TransportChainProof source = proof_with({2, 5, 9});
  source.m11 = true;
  source.m15 = false;
  source.packets = 7;
  source.closed = 2;
  source.m5_text = "rtx";
  source.m15_text = "quality";
  const TransportChainProof copy = copy_transport_chain_proof(source);
  EXPECT_EQ(format_chain_version_proof(copy), format_chain_version_proof(source));
  // The report compared above prints m1 to m10 but neither m11 nor m15, so these need checks of
  // their own. Both were set against their start values, so a copy that skipped them would show.
  EXPECT_TRUE(copy.m11);
  EXPECT_FALSE(copy.m15);
  EXPECT_EQ(copy.m15_text, "quality");

  TransportChainProof target = init_transport_chain_proof();
  copy_assign_transport_chain_proof(target, source);
  EXPECT_EQ(target.m5_text, "rtx");
  // Source and target are the same object here. An assignment that cleared the target before
  // reading the source would lose the text.
  copy_assign_transport_chain_proof(target, target);
  EXPECT_EQ(target.m5_text, "rtx");
  // std::move is only a cast, so this too hands over one object as both sides, now through the
  // moving form.
  assign_transport_chain_proof(target, std::move(target));
  EXPECT_EQ(target.m5_text, "rtx");
  EXPECT_EQ(target.packets, 7u);

  TransportChainProof moved_into = init_transport_chain_proof();
  // The source is not read after this point, since a moved-from record may have lost its texts.
  assign_transport_chain_proof(moved_into, std::move(source));
  EXPECT_EQ(moved_into.m15_text, "quality");
  EXPECT_EQ(moved_into.closed, 2u);
}

}  // namespace
