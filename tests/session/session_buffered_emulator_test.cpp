// A buffered (stream type 103) session against the receiver emulator: the
// SETUP2 body carries the plan's type and latencies and the reference
// encoder's exact cookie (read back by plistlib), a file streamed through the
// buffered start reaches the receiver ahead of real time and FFmpeg's decoder,
// given the cookie the receiver got in SETUP2, hears it bit-exact. Without the
// encoder's cookie, or without a bound session, nothing is sent.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "support/ffmpeg_alac.h"
#include "support/lane_codec_fakes.h"
#include "core/text.h"
#include "pipeline/source_reservoir.h"
#include "support/stream_capture.h"
#include "session/buffered_start.h"
#include "session/teardown.h"
#include "support/session_emulator_support.h"
#include "session_rtp_judge.h"
#include "support/audio_file_fixture.h"
#include "sources/buffered_file_pump_handle.h"
#include "support/pump_watchdog.h"
#include "support/starvation_report.h"
#include "support/text_lines.h"

using namespace std::chrono_literals;

namespace {

using duv_test::count_of;

// The keys of the SETUP2 stream dictionary the receiver recorded, sorted.
std::set<std::string> stream_keys(const std::string& setup2) {
  std::set<std::string> keys;
  const size_t start = setup2.find("\"stream\": {");
  if (start == std::string::npos) return keys;
  const std::string stream = setup2.substr(start + 11, setup2.find('}', start) - start - 11);
  const std::regex key("\"([A-Za-z]+)\": ");
  for (auto it = std::sregex_iterator(stream.begin(), stream.end(), key); it != std::sregex_iterator(); ++it) {
    keys.insert((*it)[1]);
  }
  return keys;
}

// The type-103 SETUP2 the receiver read, as plistlib gave it.
std::string buffered_setup2(const ReceiverEmulator& emulator) {
  const auto setup2 = emulator.wait_events({"\"event\": \"setup2\"", "\"stream_type\": 103"});
  return setup2.empty() ? std::string() : setup2[0];
}

TEST(BufferedSessionConcurrency, AFileThroughTheBufferedStartArrivesBitExactAheadOfRealTime) {
  const ShortRtspTimeout timeout;
  const duv_test::ScopedTempCwd dir;
  const std::filesystem::path file = "tone.flac";
  ASSERT_TRUE(audio_fixture::make_tone_file(file, 2.5, 44100, 2, {"-c:a", "flac"}));
  const std::vector<int16_t> file_pcm = audio_fixture::ffmpeg_cli_decode(file);
  constexpr size_t kFrames = 110250;
  ASSERT_EQ(file_pcm.size(), 2 * kFrames);

  ConnectedEmulator peer;
  ASSERT_TRUE(peer.connected) << peer.lines;
  auto& [emulator, receiver, session, lines, connected] = peer;
  const Type103BufferedPlan plan = type103_buffered_plan_for_profile(LatencyProfileId::Experiment30ms);
  const SetupRecordResult result = setup_record_type103(&session, receiver, StreamContract{}, plan, lines);
  ASSERT_TRUE(is_setup_record_proof_complete(result)) << lines;
  EXPECT_EQ(result.setup_stream_type, 103u);
  EXPECT_TRUE(result.airplay_buffered_audio);
  EXPECT_EQ(result.t103_preroll_frames, 352800u);
  EXPECT_EQ(result.burst_rate_x1000, 3000u);

  // The SETUP2 stream as the receiver parsed it: buffered type, the plan's
  // latencies, no audioType, and the encoder's own cookie byte for byte.
  const NativeAlacProbeResult probe = probe_native_alac_encoder(0, 0, 0);
  ASSERT_TRUE(probe.ok) << probe.message;
  const std::string setup2 = buffered_setup2(emulator);
  ASSERT_FALSE(setup2.empty());
  const std::set<std::string> expected_keys = {
      "asc", "audioFormat", "audioMode", "ch", "controlPort", "ct", "isMedia", "latencyMax", "latencyMin",
      "shk", "spf", "sr", "streamConnectionID", "supportsDynamicStreamID", "type"};
  EXPECT_EQ(stream_keys(setup2), expected_keys) << setup2;  // no audioType for a buffered stream
  for (const std::string& part :
       {std::string("\"latencyMin\": 88200"), std::string("\"latencyMax\": 5292000"), std::string("\"spf\": 352"),
        std::string("\"sr\": 44100"), std::string("\"ch\": 2"), std::string("\"ct\": 2"),
        std::string("\"audioFormat\": 262144"), std::string("\"audioMode\": \"default\""),
        std::string("\"isMedia\": true"), std::string("\"supportsDynamicStreamID\": true"),
        "\"controlPort\": " + std::to_string(session.local_control_port),
        "\"streamConnectionID\": " + std::to_string(session.own_stream_connection_id)}) {
    EXPECT_TRUE(contains(setup2, part)) << part << "\n" << setup2;
  }
  EXPECT_TRUE(contains(setup2, "\"shk_len\": 32")) << setup2;
  const std::string rtp_info =
      "seq=" + std::to_string(result.first_rtp_seq) + ";rtptime=" + std::to_string(result.first_rtp_timestamp);
  EXPECT_EQ(emulator.wait_events({"\"event\": \"record\"", "\"rtp_info\": \"" + rtp_info + "\""}).size(), 1u);
  const std::vector<uint8_t> asc = json_hex_field(setup2, "asc");
  EXPECT_EQ(asc, probe.magic_cookie);
  EXPECT_TRUE(contains(lines, "qoT103 NATIVE_OPEN_ALAC_MIRROR_READY: available=true asc_len=" +
                                  std::to_string(asc.size()) + " reason=shared_alac352_cookie_contract_ok"))
      << lines;
  EXPECT_TRUE(contains(lines, "qoT103 BUFFERED_PLAN: stream_type=103 ")) << lines;

  StreamHandle h;
  std::string start;
  start_streaming_buffered_owned(&session, result, start, h);
  ASSERT_EQ(start.rfind("qoT103 START_BUFFERED_STREAM: stream_type=103 sender_state=Priming "
                        "accelerated_preroll=true packet_frames=352\n",
                        0),
            0u)
      << start;
  ASSERT_TRUE(h.sender_enabled) << start;
  EXPECT_EQ(session.control_socket_borrower, &h);

  SourceReservoir reservoir;
  init_source_reservoir(reservoir);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> resume{0};
  {
    StopWhen watchdog(stop, nullptr, 20s);
    run_direct_buffered_file_pump(file.string(), h, reservoir, plan, stop, 0, &resume, nullptr);
    EXPECT_FALSE(watchdog.timed_out());
  }
  EXPECT_EQ(resume.load(), kFrames);
  ASSERT_TRUE(duv_test::wait_until([&] { return pipeline_test::drained(h); }, 20s));
  // Teardown closes the handle that borrows the control socket first; its
  // close sends the last, partly filled packet. Then the receiver sees TEARDOWN.
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(session, down)) << down;
  EXPECT_EQ(session.control_socket_borrower, nullptr);
  EXPECT_EQ(emulator.wait_events({"\"event\": \"teardown\""}).size(), 1u);
  constexpr size_t kPackets = (kFrames + 351) / 352;
  const auto rtp = emulator.wait_events({"\"event\": \"rtp\""}, kPackets);
  ASSERT_EQ(rtp.size(), kPackets);
  expect_numbered_from_record(rtp, result);
  expect_first_sync_before_audio(emulator, rtp, result);

  // The whole file lies inside the pre-roll, which goes out at three times
  // real time: a third of its media time when the host is idle, all of it
  // when paced like the rest, so three quarters tells them apart with room
  // for a starved host.
  const double media_ns = 1e9 * static_cast<double>(kPackets * 352) / 44100.0;
  const double span_ns = static_cast<double>(json_field(rtp.back(), "arrival_ns") - json_field(rtp[0], "arrival_ns"));
  EXPECT_LT(span_ns, 0.75 * media_ns) << "pre-roll took " << span_ns / 1e6 << " ms for " << media_ns / 1e6
                                      << " ms; " << duv_test::starvation_report(h);

  std::vector<std::vector<uint8_t>> payloads;
  for (const std::string& line : rtp) payloads.push_back(json_hex_field(line, "payload_hex"));
  const ffmpeg_alac::DecodeResult decoded = ffmpeg_alac::decode(ffmpeg_alac::atom_wrapped_cookie(asc), payloads);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  std::vector<int16_t> expected = file_pcm;
  expected.resize(kPackets * 704, 0);  // the last packet is filled up with silence
  EXPECT_TRUE(decoded.pcm == expected);
}

TEST(BufferedSetup, WithoutTheEncodersCookieNoRequestReachesTheReceiver) {
  ConnectedEmulator peer;
  ASSERT_TRUE(peer.connected) << peer.lines;
  auto& [emulator, receiver, session, lines, connected] = peer;
  struct Case {
    const char* name;
    AlacReferenceCodec codec;
    const char* reason;
  };
  const Case cases[] = {
      {"init_fails", lane_fakes::with_init(lane_fakes::init_out_of_memory),
       "ALACEncoder::InitializeEncoder failed rc=-108"},
      {"no_cookie", lane_fakes::without_cookie(), "ALACEncoder::GetMagicCookieSize invalid size=0"},
  };
  const Type103BufferedPlan plan = type103_buffered_plan_for_profile(LatencyProfileId::Monitoring60ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    const SetupRecordResult result = setup_record_type103(&session, receiver, StreamContract{}, plan, out, c.codec);
    EXPECT_EQ(result.record_status, 0);
    EXPECT_EQ(result.data_port, 0);
    EXPECT_EQ(out, format_type103_buffered_plan(plan) + "\nqoT103 NATIVE_OPEN_ALAC_MIRROR_BLOCKED: available=false " +
                       "reason=" + c.reason +
                       " action=fail_closed_before_SETUP2 type103_requires_real_native_cookie=true\n");
  }
  EXPECT_TRUE(emulator.events({"\"method\": \"SETUP\""}).empty());
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(session, down));
}

TEST(BufferedSetup, NoBoundSessionBlocksBothSteps) {
  std::string lines;
  const SetupRecordResult result = setup_record_type103(
      nullptr, ReceiverRecord{}, StreamContract{}, type103_buffered_plan_for_profile(LatencyProfileId::Unknown), lines);
  EXPECT_EQ(result.record_status, 0);
  StreamHandle h;
  start_streaming_buffered_owned(nullptr, result, lines, h);
  EXPECT_EQ(lines, "qoT103 SETUP_RECORD_BLOCKED: no reusable runtime bound.\n"
                   "qoT103 START_BLOCKED: no reusable runtime bound.\n");
  EXPECT_FALSE(h.sender_enabled);
}

TEST(BufferedStart, AnIncompleteResultWritesItsLineThenTheGatesRefusal) {
  ControlSession session;
  StreamHandle h;
  std::string lines;
  SetupRecordResult result = init_setup_record_result();
  result.data_port = 7000;
  start_streaming_buffered_owned(&session, result, lines, h);
  EXPECT_EQ(lines.rfind("qoT103 START_BUFFERED_STREAM: stream_type=103 ", 0), 0u) << lines;
  EXPECT_TRUE(contains(lines, "\nWIP016H9_RTP_START_REFUSED: gate_owner=runtime_start_streaming_live_owned_existing_gate "
                              "fsm=runtime_start_gate:record_status_not_200 "))
      << lines;
  EXPECT_TRUE(contains(lines, "\nRTP START BLOCKED: M3/M4 or RECORD/SETUP2 not proven. No RTP sender is started.\n"));
  EXPECT_FALSE(h.sender_enabled);
  EXPECT_EQ(session.control_socket_borrower, nullptr);
}

// The contract probe reached through the buffered set-up: every candidate
// carries the encoder's cookie (by its hash), and the receiver's answers
// decide which whitelist row, if any, comes back live.
struct ProbeCase {
  const char* name;
  std::vector<std::string> knobs;
  const char* caller_pin;  // the connection the caller made before the probe
  size_t tries;
  std::vector<std::string> parts;
  uint16_t record_status;
  size_t connections;
  size_t buffered_setups;  // type-103 SETUP2 requests the receiver read
};

class BufferedProbe : public testing::TestWithParam<ProbeCase> {};

TEST_P(BufferedProbe, WalksTheWhitelistByTheReceiversAnswers) {
  const ShortRtspTimeout timeout;
  ConnectedEmulator peer(GetParam().knobs, GetParam().caller_pin);
  ASSERT_TRUE(peer.connected) << peer.lines;
  auto& [emulator, receiver, session, lines, connected] = peer;
  StreamContract contract;
  contract.type103_contract_probe = contract.fresh_session_per_candidate = true;
  contract.rtp_payload_type = 106;  // every row names 96
  Type103BufferedPlan plan = type103_buffered_plan_for_profile(LatencyProfileId::Experiment30ms);
  plan.burst_rate_x1000 = 500;  // the contract gets 1000; the result keeps the plan's own value
  std::string out;
  const SetupRecordResult result = setup_record_type103(&session, receiver, contract, plan, out);

  const NativeAlacProbeResult probe = probe_native_alac_encoder(0, 0, 0);
  EXPECT_EQ(count_of(out, "duVURAV_FRESH_CONTRACT_PROBE_TRY: "), GetParam().tries) << out;
  EXPECT_EQ(count_of(out, " asc_len=24 asc_hash_only=" + fnv1a64_hex(probe.magic_cookie) + "\n"), GetParam().tries);
  EXPECT_EQ(count_of(out, " rtp_payload_type=96 rtp_pt106_probe=false "), GetParam().tries);
  for (const std::string& part : GetParam().parts) EXPECT_TRUE(contains(out, part)) << part << "\n" << out;
  EXPECT_EQ(result.record_status, GetParam().record_status);
  EXPECT_EQ(result.setup_stream_type, 103u);
  EXPECT_EQ(result.burst_rate_x1000, 500u);
  EXPECT_EQ(emulator.events({"\"event\": \"connected\""}).size(), GetParam().connections);
  // Rows 1 and 2 as the receiver parsed them: the row's exact latencies, the
  // encoder's cookie, and "media" only in row 2.
  const auto setups = emulator.events({"\"event\": \"setup2\"", "\"stream_type\": 103", "\"latencyMin\": 0",
                                       "\"latencyMax\": 0", "\"asc\": \"" + bytes_to_hex(probe.magic_cookie) + "\""});
  ASSERT_EQ(setups.size(), GetParam().buffered_setups);
  for (size_t i = 0; i < setups.size(); ++i) {
    EXPECT_EQ(json_text_field(setups[i], "audioType"), i == 1 ? "media" : "") << setups[i];
  }
  EXPECT_EQ(session.connected, GetParam().record_status == 200);
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(session, down));
}

INSTANTIATE_TEST_SUITE_P(
    Emulator, BufferedProbe,
    testing::Values(
        // The receiver takes a buffered stream only when it is marked as media:
        // rows 1 (no audioType) fails, row 2 ("media") is the one returned.
        ProbeCase{"media_only",
                  {"--buffered-audio-type", "media"},
                  "",
                  3,
                  {"PROBE_BASELINE_OK: candidate=type96_realtime_baseline_known_good",
                   "PROBE_RESULT: candidate_index=1 candidate=t103_minimal_no_audioType_flags stream_type=103 "
                   "rtp_payload_type=96 setup2_dataPort=0 setup2_controlPort=0 setup2_timingPort=0 record_status=0 "
                   "accepted=false",
                   "PROBE_ACCEPTED: candidate=t103_audioType_media_string_flags stream_type=103 rtp_payload_type=96 "
                   "action=return_live_setup_record_proof no_rtp_yet=true\n"},
                  200,
                  4,
                  2},
        ProbeCase{"baseline_refused",
                  {"--refuse-type", "96"},
                  "",
                  1,
                  {"PROBE_RESULT: candidate_index=0 candidate=type96_realtime_baseline_known_good stream_type=96 ",
                   "duVURAV_FRESH_CONTRACT_PROBE_ABORT: type96_baseline_failed "
                   "reason=transport_or_known_good_contract_broken stop_before_type103=true\n"},
                  0,
                  2,
                  0},
        // The probe pairs with the default PIN; this receiver wants another.
        ProbeCase{"baseline_cannot_pair",
                  {"--pin", "1234"},
                  "1234",
                  1,
                  {"PROBE_RESULT: candidate_index=0 candidate=type96_realtime_baseline_known_good hkp_connect=false "
                   "accepted=false abort=true detail=connect_or_pairing_failed\n",
                   "duVURAV_FRESH_CONTRACT_PROBE_ABORT: type96_baseline_failed_before_setup2 "
                   "reason=hkp_connect_failed\n"},
                  0,
                  2,
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
