/*
 * Feeds hand-built one-second windows and stream snapshots to the health monitor's rules and
 * compares the decisions, sums and log lines that come back, without a monitor thread or a
 * session. State that lasts between seconds, such as the idle count, the five-second sums and the
 * risk streak, sits in variables the test owns and passes in to be changed, so the order of calls
 * is part of what is checked. Several text checks compare a whole line, so a renamed or reordered
 * key fails them.
 */
#include "playback/health/health_monitor_policy.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/test_support.h"

namespace {

// One second of normal playback: 125 packets of 352 frames make the 44000 ingress frames, and two
// energy samples per frame make 88000. The idle-park test relies on it counting as active.
HealthWindow playing_second() {
  HealthWindow w;
  w.rtp_packets_delta = 125;
  w.alac_packets_delta = 125;
  w.ingress_frames_delta = 44000;
  w.source_energy_samples_1s = 88000;
  w.source_rms_1s = 0.35;
  return w;
}

TEST(HealthMonitorPolicy, TickScheduleOfTheRecurringLines) {
  std::vector<uint64_t> governor_ticks, five_second_ticks;
  // The argument is the number of windows finished before the tick, hence the + 1 for a one-based
  // tick. The governor rule holds at 0, 10 and 20, so already on the first tick; the five-second
  // rule first holds at 4, when the fifth window completes.
  for (uint64_t windows = 0; windows < 25; ++windows) {
    if (is_governor_snapshot_tick(windows)) governor_ticks.push_back(windows + 1);
    if (is_five_second_tick(windows)) five_second_ticks.push_back(windows + 1);
  }
  EXPECT_EQ(governor_ticks, (std::vector<uint64_t>{1, 11, 21}));  // their decisions, reported a tick later
  EXPECT_EQ(five_second_ticks, (std::vector<uint64_t>{5, 10, 15, 20, 25}));
}

// Each second is noted first and then offered to take_idle_park. A park needs an earlier active
// second, a nonzero threshold and that many idle seconds. The first case runs on to 40 idle
// seconds to show that the park taken at 30 is not taken again.
TEST(HealthMonitorPolicy, IdleParkNeedsPriorActivityAndTheFullThreshold) {
  struct Case {
    const char* name;
    uint64_t active_seconds, idle_seconds, threshold;
    int parked_at;  // idle second at which the park happens; -1 never
  };
  const Case cases[] = {{"played then idle 30 s", 3, 40, 30, 30},
                        {"never active", 0, 100, 30, -1},
                        {"park off", 3, 100, 0, -1},
                        {"idle 29 s only", 3, 29, 30, -1}};
  for (const Case& c : cases) {
    MonitorActivity activity;
    int parked_at = -1;
    for (uint64_t s = 0; s < c.active_seconds; ++s) {
      note_second_activity(activity, is_active_second(playing_second()));
      EXPECT_FALSE(take_idle_park(activity, c.threshold));
    }
    for (uint64_t s = 1; s <= c.idle_seconds; ++s) {
      note_second_activity(activity, is_active_second(HealthWindow{}));
      if (take_idle_park(activity, c.threshold)) {
        EXPECT_EQ(parked_at, -1) << c.name;  // once only
        parked_at = static_cast<int>(s);
      }
    }
    EXPECT_EQ(parked_at, c.parked_at) << c.name;
  }
  EXPECT_EQ(format_prolonged_idle_park_line(4, 30, 30),
            "duVUrav RC2A6_PATCH1_PROLONGED_IDLE_PARK: session_id=4 media_state=idle_after_active idle_seconds=30 "
            "threshold_seconds=30 action=session_stop_clean_park recovery_requested=false graph_rebuild=false "
            "behavior_authority=explicit_opt_in_idle_policy");
}

TEST(HealthMonitorPolicy, IdleParkSecondsFromTheEnvironment) {
  struct Case {
    const char* value;
    uint64_t seconds;
  };
  // Unset and non-numeric text both give 0, which leaves parking off, and 90000 is cut to 86400,
  // the seconds in a day.
  for (const Case& c : {Case{nullptr, 0}, Case{"30", 30}, Case{"90000", 86400}, Case{"x", 0}}) {
    duv_test::ScopedEnv env("DUVURAV_RC2A6_IDLE_PARK_SECONDS", c.value);
    EXPECT_EQ(read_idle_park_seconds(), c.seconds) << (c.value ? c.value : "unset");
  }
  EXPECT_NE(format_idle_park_policy_line(0).find("enabled=false threshold_seconds=0"), std::string::npos);
}

TEST(HealthMonitorPolicy, FiveSecondSumsAndMediaState) {
  HealthWindow acc;
  EXPECT_STREQ(five_second_media_state(acc, false), "idle_prestart");
  EXPECT_STREQ(five_second_media_state(acc, true), "idle_after_active");
  // Only the first of the five seconds has the flags set, and they must survive the four clean
  // seconds added after it. The counters add up: 5 x 125 = 625 packets and 5 x 44000 = 220000
  // frames.
  HealthWindow glitch = playing_second();
  glitch.pacing_glitch = true;
  glitch.counter_reset = true;
  accumulate_five_seconds(acc, glitch);
  for (int i = 0; i < 4; ++i) accumulate_five_seconds(acc, playing_second());
  EXPECT_EQ(acc.rtp_packets_delta, 625u);
  EXPECT_EQ(acc.ingress_frames_delta, 220000u);
  EXPECT_TRUE(acc.pacing_glitch);
  EXPECT_TRUE(acc.counter_reset);
  EXPECT_STREQ(five_second_media_state(acc, true), "active");
}

TEST(HealthMonitorPolicy, RenderRiskStreakAndActionWords) {
  uint32_t streak = 0;
  std::vector<std::string> words;
  // Eight risky seconds bring the streak to kRenderRiskUnhealthyStreak, and the wording changes on
  // the step that reaches it: the seventh word is still the plain watch. A calm second then takes
  // off one, 8 to 7, instead of clearing the streak.
  for (int i = 0; i < 8; ++i) words.push_back(step_render_risk(streak, true));
  EXPECT_EQ(streak, kRenderRiskUnhealthyStreak);
  EXPECT_EQ(words[6], "render_risk_watch");
  EXPECT_EQ(words[7], "render_risk_watch_no_prime_sysvad_ddr");
  EXPECT_STREQ(step_render_risk(streak, false), "render_continuity_observe");
  EXPECT_EQ(streak, 7u);
  // At zero a calm second must leave the unsigned streak alone, as a decrement would wrap to a
  // huge value.
  streak = 0;
  (void)step_render_risk(streak, false);
  EXPECT_EQ(streak, 0u);
}

TEST(HealthMonitorPolicy, BufferGovernorInputBySource) {
  HealthWindow w;
  // At 44100 frames a second, 4410 frames give the 100 expected in hanoi_ms, and the 88200 cached
  // frames below give 2000 in ddr_ms. The starved flag comes back as a reservoir_underflow of 1.
  w.hanoi_core_frames = 4410;
  w.rtp_late_events_delta = 3;
  w.source_starved = true;
  StreamHandleSnapshot g;
  g.ddr_cache_frames = 88200;
  g.pcm_queue_depth = 7;
  g.receiver_pll_locked = true;
  g.receiver_pll_last_sample_age_ms = 250;
  struct Case {
    SourceKind source;
    uint64_t source_queue_ms;
    SourceKind reported;
  };
  // Of these sources only the audio file reports a queue, equal here to hanoi_ms. A value outside
  // the named kinds, such as 9, must come back as Unknown instead of being passed through.
  for (const Case& c : {Case{SourceKind::AudioFile, 100, SourceKind::AudioFile},
                        Case{SourceKind::WasapiLoopback, 0, SourceKind::WasapiLoopback},
                        Case{SourceKind::TestTone, 0, SourceKind::TestTone},
                        Case{static_cast<SourceKind>(9), 0, SourceKind::Unknown}}) {
    const BufferGovernorInput in = make_buffer_governor_input(w, g, c.source, 2, true);
    EXPECT_EQ(in.source_queue_ms, c.source_queue_ms);
    EXPECT_EQ(in.source, c.reported);
    EXPECT_EQ(in.hanoi_ms, 100u);
    EXPECT_EQ(in.ddr_ms, 2000u);
    EXPECT_EQ(in.rtp_late_events, 3u);
    EXPECT_EQ(in.reservoir_underflow, 1u);
    EXPECT_EQ(in.estimated_live_backlog_frames, 88200u);
    EXPECT_EQ(in.packet_spsc_frames, 7u);
    EXPECT_TRUE(in.control_degraded);
    EXPECT_TRUE(in.graph_running_like);
    EXPECT_TRUE(in.receiver_pll_locked);
    EXPECT_EQ(in.receiver_pll_last_sample_age_ms, 250u);
  }
  EXPECT_FALSE(make_buffer_governor_input(w, g, SourceKind::TestTone, 1, false).control_degraded);
}

TEST(HealthMonitorPolicy, RenderProofTextGolden) {
  HealthWindow w = playing_second();
  w.render_risk = true;
  w.ddr_error_frames = -352;
  w.hanoi_core_frames = 1408;
  // The totals fill the first three keys in order: windows, risk windows, longest streak. The
  // frame error must keep its sign, and fields not set above show the window's defaults, such as a
  // ratio of 1.000000.
  EXPECT_EQ(format_render_proof_text(RenderHealthTotals{12, 2, 1}, w),
            "windows=12 risk_windows=2 max_render_risk_streak=1 latest_render_risk=true latest_source_rms=0.350000 "
            "latest_source_peak=0.000000 latest_source_clip_samples=0 latest_source_clip_ratio=0.000000 "
            "latest_pcm_post_gain_clip_delta=0 latest_pcm_gain_clamp_delta=0 latest_pcm_effective_gain_db=-20.000000 "
            "latest_pcm_last_post_gain_peak=0.000000 latest_rtp_late_events_delta=0 latest_rtp_max_late_us=0 "
            "latest_pacing_glitch=false latest_core_frames=1408 latest_target_frames=0 latest_cache_ms=0 "
            "latest_ddr_cache_frames=0 latest_ddr_target_frames=0 latest_ddr_target_ms=0 latest_ddr_ratio=1.000000 "
            "latest_ddr_ratio_target=1.000000 latest_ddr_error_frames=-352 latest_ddr_underflow_packets=0 "
            "latest_ddr_continuity_packets=0 "
            "policy=WIN015_render_continuity_plus_pcm_clip_guard_plus_pacing_glitch_probe_separate_from_M1_M10_"
            "transport");
}


// A stream handle replaced mid-session: its counters start again from 0.
TEST(HealthMonitorPolicy, CounterResetEventLine) {
  // The new handle's first packet against a baseline of 1250 packets, ten seconds' worth: 1250 x
  // 352 = 440000 frames and 1250 x 900 = 1125000 bytes. All four counters are below their previous
  // values, which gives the four set bits of reset_mask=0xf.
  HealthTickInputs in;
  in.stream.pcm_ingress_frames = 352;
  in.stream.alac_encoded_packets = 1;
  in.stream.rtp_packets = 1;
  in.stream.rtp_bytes = 900;
  HealthBaseline base;
  base.snapshot.alac_encoded_packets = 1250;
  base.snapshot.rtp_packets = 1250;
  base.snapshot.rtp_bytes = 1125000;
  base.ingress_frames = 440000;
  // Receives the reset mask and the previous and current counters from the build call below. The
  // formatter is given neither in nor base, so it can take them only from here.
  HealthWindow w;
  (void)build_master_clock_graph_health(in, base, w);
  StreamHandleSnapshot s;
  s.ddr_cache_frames = 3168;
  s.send_queue_depth = 2;

  // The 7 is printed twice, as session_id and as graph_generation. For a test tone the capture
  // fields are expected to be zeros.
  EXPECT_EQ(format_counter_reset_event_line(1, 7, 3, SourceKind::TestTone, w,
                                            counter_reset_capture_stats(SourceKind::TestTone), s),
            "duVUrav RC2A6_PATCH2_COUNTER_RESET_EVENT: counter_reset_event_id=1 session_id=7 graph_generation=7 "
            "transport_generation=3 source_mode=Test Tone wasapi_forensics_applicable=false source_generation=0 "
            "endpoint_generation=0 reset_mask=0xf previous_pcm_frames=440000 current_pcm_frames=352 "
            "previous_alac_packets=1250 current_alac_packets=1 previous_rtp_packets=1250 current_rtp_packets=1 "
            "previous_rtp_bytes=1125000 current_rtp_bytes=900 device_position=0 wasapi_qpc_100ns=0 wasapi_qpc_us=0 "
            "capture_flags=0x0 data_discontinuity=false silent_buffer=false buffer_frames=0 original_frames_total=0 "
            "resampled_frames_total=0 graph_submitted_frames_total=0 endpoint_state=0 last_hresult=0x0 "
            "discontinuity_count=0 silent_buffer_count=0 ddr_frames=3168 ddr_target_frames=0 packet_queue_depth=2 "
            "endpoint_id=\"\" endpoint_name=\"\" snapshot_consistent=true");

  WasapiCaptureStats capture;
  capture.source_generation = 4;
  capture.endpoint_generation = 2;
  // One value drives two words of the line: 3 must make both data_discontinuity and silent_buffer
  // true.
  capture.capture_flags = 3;
  capture.last_hresult = 0x88890004;
  capture.endpoint_name = "Speakers";
  const std::string line = format_counter_reset_event_line(2, 7, 3, SourceKind::WasapiLoopback, w, capture, s);
  for (const char* part : {"wasapi_forensics_applicable=true source_generation=4 endpoint_generation=2",
                           "capture_flags=0x3 data_discontinuity=true silent_buffer=true",
                           "last_hresult=0x88890004", "endpoint_name=\"Speakers\" snapshot_consistent=false"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part;
  }
}

}  // namespace
