// What the lanes tell the rest of the program: lane names and the selection
// line, the cookie each lane announces and the gates on reference packets,
// and the buffered session's plan and reference-encoder probe.
#include <gtest/gtest.h>

#include "alac/alac352_escape.h"
#include "alac352_judge.h"
#include "alac/alac_lane_cookie_probe.h"
#include "alac/alac_native_gate.h"
#include "support/lane_codec_fakes.h"
#include "alac/lane_mode.h"
#include "lane_test_signals.h"
#include "alac/type103_plan.h"
#include "support/text_lines.h"

namespace {

using duv_test::contains;

TEST(AlacLaneMode, NamesPredicatesAndTheSelectionLine) {
  struct Case {
    int64_t index;
    // Unused slots are empty strings, which are found in any line and so check nothing.
    const char* line_parts[4];
  };
  // Indexes 5 and -1 lie outside the known modes and must both come out as mode 0, the native one.
  const Case cases[] = {
      {5,
       {"mode_index=0 mode=auto_native_apple_ONLY ui_label=\"Native Apple ONLY\"",
        "safety_policy=native_apple_open_source_alac_only_fail_closed_no_fallback", "native_apple_only=true",
        "source=gtk_changed"}},
      {-1, {"mode_index=0 mode=auto_native_apple_ONLY", "force_own_alac352=false", "", ""}},
      {3,
       {"force_own_alac352=true native_apple_only=false native_reference_decode_gate_request=true native_parallel=true "
        "qoown_dry_run_only=false shadow_oracle_only=false allow_compressed_send=true "
        "allow_ag0_homepod_lab_send=true",
        "ui_label=\"qoOWN AG0 Hybrid Send + Native Fallback\"", "", ""}},
      {1, {"force_own_alac352=false", "qoown_dry_run_only=true shadow_oracle_only=true", "", ""}},
      {4, {"mode=daZOREzid_OracleLMQGold", "native_reference_decode_gate_request=false", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    const std::string line = format_alac_lane_selection_line(c.index, "gtk_changed");
    EXPECT_EQ(line.rfind("zeVAdez ALAC_LANE_GUI_SELECTED: mode_index=", 0), 0u);
    // These flags are the same for each mode tested, and the spaces at both ends keep a longer
    // field name from matching.
    EXPECT_TRUE(contains(line, " gui_authority=true env_override_applied=false env_seed_only=false "
                               "rc1_startup_default_locked=true "));
    EXPECT_TRUE(contains(line, " applies_to_next_playback_session=true current_active_stream_unchanged=true "));
    for (const char* part : c.line_parts) EXPECT_TRUE(contains(line, part)) << part << "\n" << line;
  }
  EXPECT_TRUE(contains(format_alac_lane_selection_line(2, nullptr), " source=unknown"));
  EXPECT_STREQ(alac_lane_mode_policy_name(2), "qoown_safe_escape_production");
  EXPECT_STREQ(alac_lane_mode_ui_label(9), "Native Apple ONLY");
  EXPECT_STREQ(alac_lane_mode_safety_policy(4),
               "qoown_only_lmqgold_ag0_send_after_gate_no_native_parallel_env_ignored");
  // Runs past both ends of the modes 0 to 4, so unknown indexes must fail all three predicates.
  // Mode 3 alone satisfies all of them; mode 4 sends compressed packets but has no native decode
  // gate.
  for (int64_t i = -2; i <= 6; ++i) {
    EXPECT_EQ(is_own_alac352_lane_mode(i), i >= 2 && i <= 4) << i;
    EXPECT_EQ(is_compressed_send_lane_mode(i), i == 3 || i == 4) << i;
    EXPECT_EQ(is_native_decode_gate_lane_mode(i), i == 1 || i == 3) << i;
  }
}

TEST(AlacLaneMode, SelectionIsStoredForTheNextSession) {
  // Starts from a mode that neither call below selects, so each check proves that a store took
  // place.
  std::atomic<AlacLaneMode> selected{AlacLaneMode::QoownSafeEscapeProduction};
  on_alac_lane_mode_changed(selected, 4, "gtk_changed");
  EXPECT_EQ(selected.load(), AlacLaneMode::OracleLmqGold);
  // An index out of range is stored as mode 0; the previous choice is not kept.
  on_alac_lane_mode_changed(selected, -7, "play_capture");
  EXPECT_EQ(selected.load(), AlacLaneMode::AutoNativeAppleOnly);
}

TEST(AlacLaneMode, StreamTypes) {
  // Apart from index 1 the indexes tried give type 96, also those that name no mode.
  for (int64_t index : {0, 2, 7, -1}) EXPECT_EQ(stream_type_for_mode_index(index), 96u) << index;
  EXPECT_EQ(stream_type_for_mode_index(1), 103u);
  EXPECT_TRUE(is_type103_stream(103));
  EXPECT_FALSE(is_type103_stream(96));
  // Types 0 and 5 are not stream types used here, and the name functions describe them as 96.
  EXPECT_STREQ(airplay_stream_type_name(0), "type96_realtime_audio");
  EXPECT_STREQ(airplay_stream_type_name(103), "type103_buffered_audio");
  EXPECT_STREQ(airplay_stream_type_ui_label(103), "Buffered Audio / Music Playback (type 103 experimental)");
  EXPECT_STREQ(airplay_stream_type_ui_label(5), "Realtime Audio / Live Monitor (type 96)");
}

TEST(AlacNativeGate, CookieContractIsExact) {
  const auto good = alac352_test::alac352_cookie_bytes();
  auto max_run_254 = good;
  // Bytes 10 and 11 hold the maximum run, 00 FF. The cookie stays well formed and is refused for
  // being 254 instead of 255.
  max_run_254[11] = 254;
  auto wrapped = ffmpeg_alac::atom_wrapped_cookie(good);
  struct Case {
    const char* name;
    std::vector<uint8_t> cookie;
    uint32_t rate;
    bool ok;
    const char* text;  // prefix
  };
  // Size is judged before content: 48 zero bytes and the 36-byte wrapped form fail on length
  // alone. Rate 0 stands for 44100, and 48000 fails because the cookie itself says 44100.
  const Case cases[] = {
      {"exact", good, 44100, true,
       "exact_encoder_vended_cookie_contract_ok frameLength=352 bitDepth=16 pb=40 mb=10 kb=14 channels=2 maxRun=255 "
       "sampleRate=44100"},
      {"defaults", good, 0, true, "exact_encoder_vended_cookie_contract_ok"},
      {"48_bytes", std::vector<uint8_t>(48, 0), 44100, false, "cookie_size_not_exact_24_for_stereo_48"},
      {"empty", {}, 44100, false, "cookie_size_not_exact_24_for_stereo_0"},
      {"wrapped", wrapped, 44100, false, "cookie_size_not_exact_24_for_stereo_36"},
      {"max_run_254", max_run_254, 44100, false,
       "cookie_contract_mismatch frameLength=352 compatibleVersion=0 bitDepth=16 pb=40 mb=10 kb=14 channels=2 "
       "maxRun=254 sampleRate=44100"},
      {"48k_stream", good, 48000, false, "cookie_contract_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    EXPECT_EQ(check_exact_cookie_contract(c.cookie, 352, c.rate, 2, &text), c.ok);
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
  }
}

TEST(AlacNativeGate, OnlyPacketsThatDecodeToTheirBlockPass) {
  const auto cookie = alac352_test::alac352_cookie_bytes();
  const auto block = lane_signals::sine(352);
  std::vector<uint8_t> packet(1412);
  ASSERT_TRUE(write_escape_packet(nullptr, nullptr, block.data(), 352, packet.data(), packet.size()).encode_ok);
  std::vector<uint8_t> short_packet(1412);
  // A proper packet of the first 351 frames of the same block. It is refused for its frame count,
  // not for damage.
  const auto r351 = write_escape_packet(nullptr, nullptr, block.data(), 351, short_packet.data(), short_packet.size());
  short_packet.resize(r351.packet_bytes);
  auto one_byte_off = packet;
  // Byte 700 ends with bit 5607. Without the 23 header bits that is 5584 = 349 * 16, so the flip
  // hits the top bit of sample 349, the right sample of frame 174.
  one_byte_off[700] ^= 0x01;
  auto huge = packet;
  // The packet in front is still the good one, padded with zeros, so its size is all that is wrong
  // with it.
  huge.resize(65537, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    std::vector<uint8_t> cookie;
    bool passes;
  };
  const Case cases[] = {{"exact", packet, cookie, true},
                        {"351_frames", short_packet, cookie, false},
                        {"one_byte_differs", one_byte_off, cookie, false},
                        {"65537_bytes", huge, cookie, false},
                        {"no_cookie", packet, {}, false},
                        {"48_byte_cookie", packet, std::vector<uint8_t>(48, 0), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlacReferenceDecodeReport report;
    EXPECT_EQ(passes_reference_decode_gate(c.cookie, c.packet.data(), c.packet.size(), block.data(), 352,
                                           "real_pcm_audio", 1, &report),
              c.passes);
    EXPECT_EQ(report.passed != 0, c.passes);
  }
  // The report is optional: with a null pointer the verdict still comes back.
  EXPECT_TRUE(passes_reference_decode_gate(cookie, packet.data(), packet.size(), block.data(), 352, "x", 2, nullptr));
}

TEST(AlacNativeGate, NativeCookieComesFromTheEncoderOrNotAtAll) {
  struct Case {
    const char* name;
    AlacReferenceCodec codec;
    uint32_t rate;
    size_t size;
    const char* reason;  // prefix
  };
  // The codec is passed in as a value, so the fakes can make single steps fail. A failing step
  // must yield an empty cookie and name itself in the reason; no ready-made cookie takes its
  // place.
  const Case cases[] = {
      {"real", platform_alac_reference_codec(), 0, 24, "encoder_vended_magic_cookie;exact_encoder_vended_cookie"},
      {"init_fails", lane_fakes::with_init(lane_fakes::init_out_of_memory), 0, 0, "InitializeEncoder_failed_rc_-108"},
      {"no_cookie", lane_fakes::without_cookie(), 0, 0, "invalid_magic_cookie_size_0"},
      {"48_bytes", lane_fakes::with_double_cookie(), 0, 0, "cookie_size_not_exact_24_for_stereo_48"},
      // The contract follows the stream asked for: a 48 kHz stream gets a 48 kHz cookie.
      {"48k", platform_alac_reference_codec(), 48000, 24, "encoder_vended_magic_cookie;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    EXPECT_EQ(make_native_alac_cookie(0, c.rate, 0, &reason, c.codec).size(), c.size);
    EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
  }
}

// The probe settles two things per lane: which back end it names and whether a cookie can be
// announced at all.
TEST(AlacLaneCookieProbe, EachLaneAnnouncesItsBackEndAndCookie) {
  struct Case {
    int64_t lane;
    // Forcing the own encoder wins over the lane index: lane 9 is unknown and would otherwise mean
    // native, but is reported as qoown_safe_escape_production.
    bool force_own;
    uint32_t frames;
    AlacReferenceCodec codec;
    // Stays 352 whatever was asked for: requests of 0 and 4096 both select 352, although the
    // report still quotes the number requested.
    uint32_t selected_frames;
    bool present;
    const char* opening;
    const char* part;
  };
  const AlacReferenceCodec real = platform_alac_reference_codec();
  const Case cases[] = {
      {0, false, 352, real, 352, true, "native Apple open-source ALAC probe requested_frames_per_packet=352",
       " asc_len=24 asc_present=true magic_cookie_source=Apple_ALACEncoder_GetMagicCookie"},
      {1, false, 0, real, 352, true, "native Apple open-source ALAC probe",
       "lane_mode=native_apple_reference_decode_gate gui_authority=true"},
      {4, false, 4096, real, 352, true,
       "qoOWN_ALAC352_ENCODER_wip00008E Apple-parity mirror AG0 diagnostic probe requested_frames_per_packet=4096 "
       "selected_frames_per_packet=352",
       "compressed_send_requires_oracle=true compressed_send_enabled=false internal_oracle_allowed=false "
       "external_oracle_available=false packet_decision_log=true"},
      {9, true, 352, real, 352, true, "qoOWN_ALAC352_ENCODER", "lane_mode=qoown_safe_escape_production"},
      {0, false, 352, lane_fakes::without_cookie(), 352, false, "native Apple open-source ALAC probe",
       "asc_len=0 asc_present=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lane);
    const AlacLaneCookieProbe p = probe_alac_lane_cookie(0, 0, c.frames, c.force_own, c.lane, c.codec);
    EXPECT_EQ(p.frames_per_packet, c.selected_frames);
    EXPECT_EQ(p.cookie_present, c.present);
    // A lane without a cookie must hand out an empty one, so that the size and cookie_present
    // cannot disagree.
    EXPECT_EQ(p.magic_cookie.size(), c.present ? 24u : 0u);
    EXPECT_EQ(p.report.rfind(c.opening, 0), 0u) << p.report;
    EXPECT_TRUE(contains(p.report, c.part)) << p.report;
  }
}

TEST(Type103Plan, ProfilesContractAndLines) {
  struct Case {
    LatencyProfileId profile;
    uint32_t min, max, preroll, burst, blocks, rate;
  };
  // At 44100 Hz the first row means 2 s minimum, 120 s maximum and 8 s preroll, and a rate of 3000
  // is three times real time. The burst is blocks times packet size, as in 16 * 352 = 5632.
  // Unknown and out-of-range profiles get the first row's plan.
  const Case cases[] = {
      {LatencyProfileId::Experiment30ms, 88200, 5292000, 352800, 5632, 16, 3000},
      {LatencyProfileId::Monitoring60ms, 176400, 7938000, 529200, 8448, 24, 4000},
      {LatencyProfileId::MusicStreaming2000ms, 352800, 10584000, 705600, 11264, 32, 5000},
      {LatencyProfileId::Unknown, 88200, 5292000, 352800, 5632, 16, 3000},
      {static_cast<LatencyProfileId>(-1), 88200, 5292000, 352800, 5632, 16, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.profile));
    const Type103BufferedPlan p = type103_buffered_plan_for_profile(c.profile);
    EXPECT_EQ(p.stream_type, 103u);
    EXPECT_EQ(p.packet_frames, 352u);
    EXPECT_EQ(p.latency_min_frames, c.min);
    EXPECT_EQ(p.latency_max_frames, c.max);
    EXPECT_EQ(p.accelerated_preroll_frames, c.preroll);
    EXPECT_EQ(p.source_burst_frames, c.burst);
    EXPECT_EQ(p.bridge_burst_blocks, c.blocks);
    EXPECT_EQ(p.burst_rate_x1000, c.rate);
    EXPECT_FALSE(p.allow_wasapi_live_source);
  }
  const std::string line = format_type103_buffered_plan(type103_buffered_plan_for_profile(LatencyProfileId::MusicStreaming2000ms));
  // Compared as a whole, so any change of a field, its order or its spacing shows up here.
  EXPECT_EQ(line,
            "qoT103 BUFFERED_PLAN: stream_type=103 mode=type103_buffered_audio packet_frames=352 sample_rate=44100 "
            "channels=2 latency_min_frames=352800 latency_max_frames=10584000 accelerated_preroll_frames=705600 "
            "source_burst_frames=11264 bridge_burst_blocks=32 burst_rate_x1000=5000 allow_wasapi_live_source=false "
            "native_open_alac_reused=true raop_fmtp=\"352 0 16 40 10 14 2 255 1412 1411200 44100\" "
            "setup_path=forked_type103 no_jumbo_packets=true no_timestamp_rebase=true");
  EXPECT_EQ(format_type103_hidden_lab_alignment().rfind("qoT103 HIDDEN_LAB_ALIGNMENT: type96=product_default ", 0), 0u);
  EXPECT_EQ(alac_fmtp_text(), "352 0 16 40 10 14 2 255 1412 1411200 44100");

  StreamContract session;
  // The session arrives with the own encoder and lane 4 selected, so the checks below can show
  // that the plan overrides both.
  session.force_own_alac352 = true;
  session.alac_lane_mode = 4;
  session.rtp_payload_type = 103;
  session.magic_cookie = {1, 2, 3};
  Type103BufferedPlan slow = type103_buffered_plan_for_profile(LatencyProfileId::Monitoring60ms);
  // 500 would be half of real time; the contract must raise it to 1000, the speed of playback.
  slow.burst_rate_x1000 = 500;
  // The session is moved into the call and must not be read afterwards; the checks look at the
  // returned contract.
  const StreamContract c = make_type103_stream_plan(std::move(session), slow);
  EXPECT_EQ(c.setup_stream_type, 103u);
  EXPECT_TRUE(c.airplay_buffered_audio);
  EXPECT_EQ(c.burst_rate_x1000, 1000u);
  EXPECT_EQ(c.t103_preroll_frames, 529200u);
  EXPECT_EQ(c.latency_min_frames, 176400u);
  EXPECT_EQ(c.latency_max_frames, 7938000u);
  EXPECT_FALSE(c.force_own_alac352);
  EXPECT_EQ(c.alac_lane_mode, 0u);
  EXPECT_EQ(c.alac_backend, "type103_native_apple_open_alac_only_fail_closed");
  // Payload type and cookie come from the session, not from the plan, and must pass through
  // unchanged.
  EXPECT_EQ(c.rtp_payload_type, 103);
  EXPECT_EQ(c.magic_cookie, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(Type103Plan, NativeProbeFailsClosed) {
  struct Case {
    const char* name;
    uint32_t rate;
    AlacReferenceCodec codec;
    bool ok;
    const char* message;  // prefix
  };
  // The 48k row fails with the real codec, although make_native_alac_cookie returns a cookie for
  // that rate: the buffered session takes 44100 Hz stereo in blocks of 352 only. Zeros stand for
  // these defaults.
  const Case cases[] = {
      {"defaults", 0, platform_alac_reference_codec(), true, "shared_alac352_cookie_contract_ok cookie_len=24"},
      {"48k", 48000, platform_alac_reference_codec(), false,
       "T103 native Apple/open-ALAC mirror supports only 44.1kHz stereo 352-frame PCM16 blocks"},
      {"init_fails", 0, lane_fakes::with_init(lane_fakes::init_out_of_memory), false,
       "ALACEncoder::InitializeEncoder failed rc=-108"},
      {"no_cookie", 0, lane_fakes::without_cookie(), false, "ALACEncoder::GetMagicCookieSize invalid size=0"},
      {"48_byte_cookie", 0, lane_fakes::with_double_cookie(), false,
       "native Apple/open-ALAC exact cookie contract failed: shared_alac352_cookie_contract_mismatch cookie_len=48"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeAlacProbeResult r = probe_native_alac_encoder(c.rate, 0, 0, c.codec);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
    if (c.ok) {
      EXPECT_EQ(r.magic_cookie, alac352_test::alac352_cookie_bytes());
      EXPECT_EQ(r.backend.rfind("qoT103 native Apple/open-ALAC mirror sample_rate=44100 channels=2 "
                                "frames_per_packet=352 asc_len=24 ",
                                0),
                0u);
      EXPECT_TRUE(contains(r.backend, "raop_fmtp=\"352 0 16 40 10 14 2 255 1412 1411200 44100\""));
    } else {
      // After a failure backend repeats the message, so whoever prints backend alone still sees
      // the reason.
      EXPECT_EQ(r.backend, r.message);
    }
    // Run on failed results as well, so cleaning up does not depend on ok; r is not const because
    // its cookie is emptied.
    destroy_native_alac_probe_result(r);
    EXPECT_TRUE(r.magic_cookie.empty());
  }
  std::string text;
  // The zeros for frames and channels take the defaults, which leaves the rate as the mismatch:
  // the cookie says 44100, the caller 48000.
  EXPECT_FALSE(check_shared_cookie_contract(alac352_test::alac352_cookie_bytes(), 0, 48000, 0, &text));
  EXPECT_EQ(text.rfind("shared_alac352_cookie_contract_mismatch", 0), 0u);
  // Unlike the exact contract, this one accepts the wrapped form: the 12-byte atom header comes
  // first, so the 24 bytes of settings start at offset 12.
  EXPECT_TRUE(check_shared_cookie_contract(ffmpeg_alac::atom_wrapped_cookie(alac352_test::alac352_cookie_bytes()), 0,
                                           0, 0, &text));
  EXPECT_TRUE(contains(text, "config_offset=12 raw24_or_wrapped=1"));
}

}  // namespace
