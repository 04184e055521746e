/*
 * Checks the text and the figures of the health lines written each second and each five seconds of
 * a session. A tick is built from a healthy earlier snapshot, a baseline taken from it and inputs
 * one second later; a test then changes what it is about and reads the result. Building the graph
 * line also fills a window of deltas and verdicts, and the render lines are formatted from such a
 * window, here set by hand so that their whole text can be compared. Other tests pin the order of
 * the health words, the energy limits, counters that run backwards and the reservoir's read-once
 * statistics.
 */
#include "playback/health/health_lines.h"

#include <gtest/gtest.h>

#include <map>

#include "support/line_check.h"

namespace {

// key -> value of a "tag: k=v k=v" line, which must keep the rules of the log lines.
std::map<std::string, std::string> keys_of(const std::string& line) {
  const auto parsed = fsm_test::parse_kv_line(line);
  EXPECT_TRUE(parsed.has_value()) << "not key=value: " << line;
  // A line that does not parse has already failed the expectation above, but the test goes on: it
  // gets an empty map, and a later at() on it throws instead of giving an empty value that might
  // pass.
  return parsed ? parsed->map : std::map<std::string, std::string>{};
}

// A stream one second into a healthy session: 125 packets of 352 frames.
StreamHandleSnapshot running_stream() {
  StreamHandleSnapshot s;
  // The counts fit together: 1250 packets of 352 frames are the 440000 frames that came in and
  // were sent. The translated frames are deliberately a different number, so a delta taken from
  // the wrong counter would show.
  s.rtp_packets = 1250;
  s.rtp_expected_packets = 1250;
  s.rtp_bytes = 1250 * 1000;
  s.alac_encoded_packets = 1252;
  s.pcm_ingress_frames = 440000;
  s.homepod_translated_frames = 439000;
  s.pcm_queued_blocks = 1250;
  s.sent_frames = 440000;
  s.jitter_ms = 0.25;
  s.ddr_ratio = 1.0;
  return s;
}

// Makes the snapshot the starting point of the next tick. The ingress, egress and block counts
// have fields of their own beside the copied snapshot, so they are set here too and must stay in
// step with it. The heartbeat's ok count is not part of a stream snapshot and keeps its default; a
// test that needs it sets it afterwards.
HealthBaseline baseline_of(const StreamHandleSnapshot& s) {
  HealthBaseline b;
  b.snapshot = s;
  b.ingress_frames = s.pcm_ingress_frames;
  b.egress_frames = s.homepod_translated_frames;
  b.submitted_blocks = s.pcm_queued_blocks;
  b.rejected_blocks = s.pcm_rejected_blocks;
  return b;
}

// Starts from a copy of the earlier stream, so a counter not raised here has a delta of 0. The
// raised ones agree with each other: 125 packets of 352 frames are 44000 frames, and at 1000 bytes
// a packet 125000 bytes.
HealthTickInputs next_second(const StreamHandleSnapshot& before) {
  HealthTickInputs in;
  in.session_id = 3;
  in.source_name = "TestTone";
  in.profile = 1;
  in.qpc_100ns = 123456789;
  in.stream = before;
  in.stream.rtp_packets += 125;
  in.stream.rtp_expected_packets += 125;
  in.stream.rtp_bytes += 125000;
  in.stream.alac_encoded_packets += 125;
  in.stream.pcm_ingress_frames += 44000;
  in.stream.homepod_translated_frames += 44000;
  in.stream.pcm_queued_blocks += 125;
  in.stream.sent_frames += 44000;
  in.reservoir.plan = plan_profile_initial_cache(1, SourceKind::TestTone, 352);
  in.heartbeat = {10, 10, 0, 0};
  return in;
}

TEST(GraphHealthWord, FirstRuleThatAppliesWins) {
  struct Case {
    uint64_t pt85, missed, fb_fail, streak, late, seq, ts;
    bool recovering, low, critical;
    const char* word;
  };
  // Rows with several causes set fix the rank between them. In the fourth, a request and a miss
  // together read as unfulfilled, not as plain rtx; in the fifth, a request outranks the late and
  // sequence counts; in the seventh, a late packet outranks a reservoir that is both low and
  // critical. The last row, with nothing set, must be healthy. A new rule needs a row that also
  // sets the causes it is to outrank.
  const Case cases[] = {
      {9, 9, 9, 9, 9, 9, 9, true, true, true, "recovering"},
      {0, 1, 1, 0, 0, 0, 0, false, false, false, "degraded_control"},
      {0, 0, 0, 2, 0, 0, 0, false, false, false, "degraded_control"},
      {1, 1, 0, 0, 0, 0, 0, false, false, false, "degraded_rtx_unfulfilled"},
      {1, 0, 0, 0, 1, 1, 0, false, false, false, "degraded_rtx"},
      {0, 0, 0, 0, 1, 0, 1, false, false, false, "degraded_rtp_gap"},
      {0, 0, 0, 0, 1, 0, 0, false, true, true, "degraded_local_pacing"},
      {0, 0, 0, 0, 0, 0, 0, false, true, true, "degraded_reservoir_critical"},
      {0, 0, 0, 0, 0, 0, 0, false, true, false, "degraded_reservoir"},
      {0, 0, 0, 0, 0, 0, 0, false, false, false, "healthy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_graph_health(c.pt85, c.missed, c.fb_fail, c.streak, c.late, c.seq, c.ts, c.recovering, c.low,
                                    c.critical),
              c.word);
  }
}

TEST(MasterClockGraphHealth, HealthySecondFillsTheWindowAndTheLine) {
  const StreamHandleSnapshot before = running_stream();
  HealthTickInputs in = next_second(before);
  // The first figure is a sum of squares, not a level: 0.25 * 88200 over 88200 samples has the
  // mean 0.25, whose root is the RMS of 0.5 expected below. 88200 samples are one second of stereo
  // at 44.1 kHz.
  in.reservoir.level = ReservoirLevelSums{0.25 * 88200, 0.5, 88200, 0, 0};
  HealthWindow w;
  const std::string line = build_master_clock_graph_health(in, baseline_of(before), w);

  EXPECT_TRUE(line.starts_with("zeVAdez MASTER_CLOCK_GRAPH_HEALTH_1S: session_id=3 master=rtp_44100 source=TestTone "
                               "profile=\"Monitoring_60ms\" qpc_100ns=123456789 rtp_packets_delta=125 "));
  // Only the two ends of the line are compared as text, which pins the order and spelling there;
  // the middle is read by key, so a field added there does not break this test.
  EXPECT_TRUE(line.ends_with(" gentle_pll_sample_surgery_enabled=false "
                             "gentle_pll_policy=no_pop_default_no_audible_sample_edits_opt_in_silence_gated "
                             "rtp_invariants=timestamp_plus_352_header_seq_timestamp_ssrc_stable"));
  const auto k = keys_of(line);
  EXPECT_EQ(k.at("jitter_ms"), "0.250000");
  EXPECT_EQ(k.at("ddr_ratio"), "1.0000000");
  EXPECT_EQ(k.at("source_rms_1s"), "0.5000000");
  // Nine packets of 352 frames.
  EXPECT_EQ(k.at("hanoi_target_frames"), "3168");
  EXPECT_EQ(k.at("hanoi_cache_label"), "monitoring_60ms");
  EXPECT_EQ(k.at("egress_frames_delta"), "44000");
  EXPECT_EQ(k.at("network_state"), "healthy");
  EXPECT_EQ(k.at("control_state"), "healthy");
  EXPECT_EQ(k.at("graph_state"), "single_authorized_rtp_media_fifo");
  EXPECT_EQ(k.at("adaptive_latency_target"), "MusicStreaming_2000ms");
  EXPECT_EQ(k.at("brel_style_next_cache_ms"), "2000");
  EXPECT_EQ(k.at("beta1a5_low_water_state"), "Disabled");
  // The same call that returned the line must have left its verdicts in the window, since the
  // render line is made from a window and not from this text.
  EXPECT_TRUE(w.transport_flowing);
  EXPECT_FALSE(w.counter_reset);
  EXPECT_FALSE(w.source_low_energy_1s);
  EXPECT_DOUBLE_EQ(w.source_rms_1s, 0.5);
}

TEST(MasterClockGraphHealth, SecondsWithTroubleTable) {
  struct Case {
    const char* name;
    // Gets the baseline as well as the inputs, because a stall is made by setting a counter back
    // to its baseline value, which gives a delta of 0 while the other counters still move.
    void (*change)(HealthTickInputs&, HealthBaseline&);
    const char* key;
    const char* value;
  };
  // The two lateness rows stand on either side of the limit: a packet of 352 frames at 44.1 kHz
  // lasts about 7981.86 us, so 7982 us is one packet time rounded up and still passes, while 7983
  // us counts as a glitch.
  const Case cases[] = {
      {"late 7982 us is no glitch",
       [](HealthTickInputs& in, HealthBaseline&) {
         in.stream.rtp_late_events += 1;
         in.stream.rtp_max_late_us = 7982;
       },
       "pacing_glitch_probe", "false"},
      {"late 7983 us is a glitch",
       [](HealthTickInputs& in, HealthBaseline&) {
         in.stream.rtp_late_events += 1;
         in.stream.rtp_max_late_us = 7983;
       },
       "pacing_glitch_probe", "true"},
      {"feedback failure and misses: control first",
       [](HealthTickInputs& in, HealthBaseline&) {
         in.heartbeat.fail = 1;
         in.rtx.pt85_missed_packets = 4;
       },
       "network_state", "degraded_control"},
      {"recovery requested wins",
       [](HealthTickInputs& in, HealthBaseline&) {
         in.recovery_requested = true;
         // A fail streak alone would read degraded_control, so setting it here shows that a
         // requested recovery outranks it.
         in.heartbeat.fail_streak = 3;
       },
       "network_state", "recovering"},
      {"misses raise the adaptive latency",
       [](HealthTickInputs& in, HealthBaseline&) { in.rtx.pt85_missed_packets = 1; },
       "adaptive_latency_raise_requested", "true"},
      {"a fail streak degrades control", [](HealthTickInputs& in, HealthBaseline&) { in.heartbeat.fail_streak = 1; },
       "control_state", "degraded"},
      {"RTP stalled while PCM arrives",
       [](HealthTickInputs& in, HealthBaseline& b) { in.stream.rtp_packets = b.snapshot.rtp_packets; },
       "rtp_starved", "true"},
      {"PCM stalled while RTP was sent",
       [](HealthTickInputs& in, HealthBaseline& b) { in.stream.pcm_ingress_frames = b.ingress_frames; },
       "source_starved", "true"},
      {"the live cache's re-primes after gaps",
       [](HealthTickInputs& in, HealthBaseline&) { in.stream.live_cache_reprimes = 2; }, "live_cache_reprimes", "2"},
  };
  for (const Case& c : cases) {
    const StreamHandleSnapshot before = running_stream();
    HealthTickInputs in = next_second(before);
    HealthBaseline base = baseline_of(before);
    // Runs after the baseline was taken, so a count raised in the inputs shows up as this second's
    // delta. Inputs, baseline and window are new for each row, and no row sees the trouble of
    // another.
    c.change(in, base);
    HealthWindow w;
    EXPECT_EQ(keys_of(build_master_clock_graph_health(in, base, w)).at(c.key), c.value) << c.name;
  }
}

TEST(MasterClockGraphHealth, CountersThatWentBackwardsGiveZeroAndSetTheirBits) {
  struct Case {
    void (*shrink)(StreamHandleSnapshot&, HeartbeatCounts&);
    uint32_t bit;
  };
  // Each row sends one counter back to 0 and expects its bit alone. The last two rows share bit
  // 64, so that bit does not tell which of the two counters went back.
  const Case cases[] = {
      {[](StreamHandleSnapshot& s, HeartbeatCounts&) { s.pcm_ingress_frames = 0; }, 1},
      {[](StreamHandleSnapshot& s, HeartbeatCounts&) { s.alac_encoded_packets = 0; }, 2},
      {[](StreamHandleSnapshot& s, HeartbeatCounts&) { s.rtp_packets = 0; }, 4},
      {[](StreamHandleSnapshot& s, HeartbeatCounts&) { s.rtp_bytes = 0; }, 8},
      {[](StreamHandleSnapshot&, HeartbeatCounts& h) { h.ok = 0; }, 16},
      {[](StreamHandleSnapshot& s, HeartbeatCounts&) { s.rtp_expected_packets = 0; }, 32},
      {[](StreamHandleSnapshot& s, HeartbeatCounts&) { s.sent_frames = 0; }, 64},
      {[](StreamHandleSnapshot& s, HeartbeatCounts&) { s.pcm_queued_blocks = 0; }, 64},
  };
  for (const Case& c : cases) {
    HealthTickInputs in = next_second(running_stream());
    // The baseline is the new second itself, not the one before: all stream deltas are then 0, and
    // the one counter shrunk below is the only one that can set a bit.
    HealthBaseline base = baseline_of(in.stream);
    // Without this the heartbeat row would prove nothing, as an ok count of 0 is a step back only
    // from a baseline above 0.
    base.ok = 10;
    c.shrink(in.stream, in.heartbeat);
    HealthWindow w;
    (void)build_master_clock_graph_health(in, base, w);
    EXPECT_EQ(w.reset_mask, c.bit);
    EXPECT_TRUE(w.counter_reset);
    // One sum covers four deltas: a backward step that came through as a difference instead of 0
    // would show in it.
    EXPECT_EQ(w.ingress_frames_delta + w.rtp_packets_delta + w.rtp_bytes_delta + w.feedback_ok_delta, 0u);
  }
}

TEST(MasterClockGraphHealth, SourceEnergyThresholds) {
  struct Case {
    ReservoirLevelSums level;
    bool low;
    double rms;
  };
  // Low energy needs both a low RMS and a low peak. An RMS of 0.0007 with a peak of 0.0029 is low;
  // raising only the RMS to 0.0008, or only the peak to 0.003, ends it. A second without samples
  // is not low, just unmeasured. The sums are the wanted RMS squared times 100 samples.
  const Case cases[] = {
      {ReservoirLevelSums{}, false, 0.0},
      {ReservoirLevelSums{0.0007 * 0.0007 * 100, 0.0029, 100, 0, 0}, true, 0.0007},
      {ReservoirLevelSums{0.0008 * 0.0008 * 100, 0.0029, 100, 0, 0}, false, 0.0008},
      {ReservoirLevelSums{0.0007 * 0.0007 * 100, 0.003, 100, 0, 0}, false, 0.0007},
  };
  for (const Case& c : cases) {
    HealthTickInputs in = next_second(running_stream());
    in.reservoir.level = c.level;
    HealthWindow w;
    (void)build_master_clock_graph_health(in, baseline_of(running_stream()), w);
    EXPECT_EQ(w.source_low_energy_1s, c.low);
    // Squaring and taking the root again can round, so the RMS is compared with a tolerance.
    EXPECT_NEAR(w.source_rms_1s, c.rms, 1e-12);
    // With no samples the clip ratio has nothing to divide by and must come out as 0, not as NaN.
    if (c.level.samples == 0) {
      EXPECT_EQ(w.source_clip_ratio_1s, 0.0);
    }
  }
}

// Two ticks against a real reservoir: each second's statistics are read once.
TEST(MasterClockGraphHealth, ReservoirSecondsAreConsumedExactlyOnce) {
  SourceReservoir reservoir;
  init_source_reservoir(reservoir);
  // 704 samples are one packet of 352 stereo frames, and 16384 of a full scale of 32768 is the
  // peak of 0.5 expected below.
  submit_pcm_to_reservoir(reservoir, std::vector<int16_t>(704, 16384));
  ReservoirTickFigures first = take_reservoir_tick_figures(reservoir);
  EXPECT_EQ(first.level.samples, 704u);
  EXPECT_DOUBLE_EQ(first.level.peak, 0.5);
  submit_pcm_to_reservoir(reservoir, std::vector<int16_t>(100, 0));
  ReservoirTickFigures second = take_reservoir_tick_figures(reservoir);
  EXPECT_EQ(second.level.samples, 100u);
  // The silent block shows that the peak is cleared along with the sample count; a peak carried
  // over from the first second would still read 0.5.
  EXPECT_EQ(second.level.peak, 0.0);
  EXPECT_EQ(take_reservoir_tick_figures(reservoir).level.samples, 0u);
}

TEST(AudioRenderHealth, GoldenLineFromAFixedWindow) {
  // Several values have more digits than the line prints, so the rounding of each field is pinned
  // too: a third reads 0.333333333, the gain -6.0206 reads -6.021, and 12.3456789 ppm reads
  // 12.3457. Fields left unset show their defaults, such as a ratio of 1.
  HealthWindow w;
  w.transport_flowing = true;
  w.rtp_packets_delta = 125;
  w.rtp_expected_delta = 125;
  w.rtp_bytes_delta = 125000;
  w.ingress_frames_delta = 44000;
  w.source_rms_1s = 0.3543804;
  w.source_peak_1s = 0.5011872;
  w.source_energy_samples_1s = 88200;
  w.source_clip_ratio_1s = 1.0 / 3.0;
  w.pcm_effective_gain_db = -6.0206;
  w.ddr_error_frames = -352;
  w.receiver_pll_applied_ppm = 12.3456789;
  w.receiver_pll_corrected_packet_ms = 7.98185941;
  w.network_state = "healthy";
  w.graph_state = "single_authorized_rtp_media_fifo";
  EXPECT_EQ(
      format_audio_render_health(3, w, 0, 0, 2, std::nullopt),
      "zeVAdez AUDIO_RENDER_HEALTH_1S: session_id=3 transport_flowing=true render_risk=false render_risk_streak=2 "
      "rtp_packets_delta=125 rtp_expected_delta=125 rtp_bytes_delta=125000 rtp_late_events_delta=0 "
      "rtp_max_late_us=0 pacing_glitch=false ingress_frames_delta=44000 egress_frames_delta=0 "
      "submitted_blocks_delta=0 alac_packets_delta=0 alac_small_delta=0 rtp_egress_frames_delta=0 "
      "rtp_egress_low_energy_delta=0 rtp_egress_small_delta=0 rtp_egress_source_rms_last=0 "
      "rtp_egress_source_peak_last=0 source_rms_1s=0.3543804 source_peak_1s=0.5011872 source_low_energy_1s=false "
      "source_energy_samples_1s=88200 source_clip_samples_1s=0 source_clip_ratio_1s=0.333333333 "
      "source_nan_samples_1s=0 pcm_input_clip_delta=0 pcm_post_gain_clip_delta=0 pcm_gain_clamp_delta=0 "
      "pcm_nonfinite_delta=0 pcm_effective_gain_db=-6.021 pcm_last_input_peak=0 pcm_last_post_gain_peak=0 "
      "pcm_clip_risk=false hanoi_core_frames=0 hanoi_target_frames=0 hanoi_cache_ms=0 homepod_queue_depth=0 "
      "homepod_queue_frames=0 homepod_translated_frames=0 homepod_overwritten_frames=0 homepod_translator_blocks=0 "
      "homepod_translator_running=false ddr_cache_frames=0 ddr_target_frames=0 ddr_target_ms=0 "
      "ddr_error_frames=-352 ddr_ratio=1 ddr_ratio_target=1 ddr_underflow_packets=0 ddr_continuity_packets=0 "
      "ddr_low=false ddr_critical=false ddr_low_streak=0 ddr_critical_streak=0 receiver_pll_enabled=false "
      "receiver_pll_locked=false receiver_pll_samples=0 receiver_pll_accepted=0 receiver_pll_rejected=0 "
      "receiver_pll_raw_ppm=0 receiver_pll_filtered_ppm=0 receiver_pll_applied_ppm=12.3457 "
      "receiver_pll_corrected_packet_ms=7.98185941 receiver_pll_last_sample_age_ms=0 reservoir_low=false "
      "reservoir_critical=false reservoir_low_streak=0 reservoir_critical_streak=0 hanoi_recovery_active=false "
      "feedback_ok_delta=0 feedback_fail_delta=0 pt85_delta=0 pt85_missed_delta=0 network_state=healthy "
      "graph_state=single_authorized_rtp_media_fifo action=observe");
  // An action that is given replaces the word observe, which the line above shows for none.
  EXPECT_TRUE(format_audio_render_health(3, w, 1, 2, 0, std::string("trim")).ends_with(" action=trim"));
}

TEST(RenderHealth5s, GoldenLineFromFixedSnapshots) {
  HealthWindow acc;
  acc.counter_reset = true;
  acc.ingress_frames_delta = 220500;
  acc.source_rms_1s = 0.35438;
  acc.source_peak_1s = 0.5011872;
  acc.alac_packets_delta = 626;
  acc.rtp_packets_delta = 626;
  acc.rtp_bytes_delta = 626000;
  acc.rtp_late_events_delta = 2;
  StreamHandleSnapshot stream;
  stream.pcm_queue_depth = 3;
  stream.homepod_queue_blocks = 4;
  stream.ddr_cache_frames = 3168;
  stream.ddr_target_frames = 3168;
  NetworkShadowSnapshot previous;
  previous.counters.udp_ok = 100;
  previous.counters.pt85_requested = 5;
  // Copied first, so that only the counters changed below differ. The line prints the difference
  // for counts, as 726 - 100 = 626 for udp_ok and 7 - 5 = 2 for pt85, but the current value for
  // the error streaks and the pt84 age.
  NetworkShadowSnapshot current = previous;
  current.state = NetworkShadowState::Degraded;
  current.counters.udp_ok = 726;
  current.counters.udp_fail = 1;
  current.counters.udp_error_streak = 1;
  current.counters.udp_error_class = SocketErrorClass::RetryablePressure;
  current.counters.feedback_fail_streak = 1;
  current.counters.pt85_requested = 7;
  current.counters.pt86_fulfilled = 2;
  current.pt84_age_ms = 640;
  EXPECT_EQ(format_render_health_5s(3, 10, acc, stream, current, previous, std::string("active"), 0, 0, false),
            "duVUrav RC2A5_RENDER_HEALTH_5S: session_id=3 elapsed_s=10 media_state=active media_active=true "
            "media_idle_ms=0 idle_park_seconds=0 idle_park_requested=false counter_reset_detected=true "
            "pcm_frames_delta=220500 source_rms=0.35438 source_peak=0.5011872 source_low_energy=false "
            "alac_packets_delta=626 rtp_packets_delta=626 rtp_bytes_delta=626000 udp_ok_delta=626 udp_fail_delta=1 "
            "udp_error_streak=1 udp_error_class=retryable_pressure feedback_fail_streak=1 pt84_age_ms=640 "
            "pt85_delta=2 pt86_delta=2 packet_queue_depth=3 homepod_queue_depth=4 ddr_frames=3168 "
            "ddr_target_frames=3168 rtp_late_events_delta=2 pacing_glitch=false shadow_state=Degraded "
            "behavior_authority=false");
  // Counts that went backwards (a new shadow session) give 0; no media state reads "unknown".
  const std::string reset =
      format_render_health_5s(3, 15, acc, stream, previous, current, std::nullopt, 1200, 30, true);
  const auto k = keys_of(reset);
  // The two snapshots were passed in swapped order, so udp_ok went from 726 down to 100; the line
  // must say 0, not -626 or a wrapped number.
  EXPECT_EQ(k.at("udp_ok_delta"), "0");
  EXPECT_EQ(k.at("media_state"), "unknown");
  EXPECT_EQ(k.at("media_active"), "false");
  EXPECT_EQ(k.at("idle_park_requested"), "true");
}

}  // namespace
