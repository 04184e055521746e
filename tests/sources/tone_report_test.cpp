/*
 * Checks the text and the decisions made for a 100-second 1 kHz tone run, and the timing of the
 * code that paces and drains it. Report cases start from one complete result and change a field or
 * two, so a failing case points at those fields. Pacing and drain cases pass in a ToneClock whose
 * two callbacks work on local variables, so seconds of waiting take no real time. In the drain
 * cases the fake sleep is also where the stream's counters can move, in place of a running sender.
 * The full report and progress texts are compared whole, so a change of field order, spacing or
 * rounding fails them.
 */
#include "sources/tone_report.h"

#include <gtest/gtest.h>

#include <atomic>

#include "sources/tone_pacing.h"

namespace {

// What a complete, drained run against a receiver reports.
ToneTestResult complete_run() {
  ToneTestResult r;
  // 4410000 tone frames fill 12528 packets of 352 and leave 144 over. A 12529th packet carries
  // those 144 plus 208 zero frames, which gives 12529 * 352 = 4410208 transport frames.
  r.generated_tone_frames = 4410000;
  r.transport_frames = 4410208;
  r.pad_frames = 208;
  r.accepted_packets = 12529;
  r.source_blocks_accepted = 12529;
  r.bridge_blocks_submitted = 12529;
  // Two more than the 12529 accepted packets, so egress is 12531 * 352 = 4410912 frames. The
  // report lists the surplus as 2 packets and 704 frames after completion, and the verdict is
  // still PASS.
  r.actual_rtp_packets = 12531;
  r.actual_alac_packets = 12531;
  r.actual_rtp_egress_frames = 4410912;
  r.actual_homepod_translated_frames = 4410208;
  r.bridge_block_frames = 352;
  r.drain_wait_us = 2100000;
  r.transport_drained = true;
  r.sample_pairs = 4410000;
  r.peak_abs_sample = 16422;
  // Half the squared peak is the mean square of a sine, so each channel's RMS is 16422.4 / sqrt(2)
  // / 32768 = 0.354, or -9.011 dBFS, about 3.01 dB under the peak.
  r.sum_sq_left = r.sum_sq_right = 4410000.0 * 16422.4 * 16422.4 / 2;
  r.global_graph_path = false;
  r.producer_elapsed_us = 99936145;
  return r;
}

// Verdict and payload check are separate answers. A missing drain or a short RTP count fails the
// verdict but leaves the payload passing, while a wrong pad fails both.
TEST(ToneReport, VerdictTable) {
  struct Case {
    const char* name;
    void (*change)(ToneTestResult&);
    const char* verdict;
    bool payload_pass;
  };
  // RTP counters at zero pass as reached, whereas 12528 fails for being one below the 12529
  // accepted packets.
  const Case cases[] = {
      {"complete and drained", [](ToneTestResult&) {}, "PASS", true},
      {"not drained", [](ToneTestResult& r) { r.transport_drained = false; }, "FAIL_INCOMPLETE", true},
      {"user stop before the end",
       [](ToneTestResult& r) {
         // The interrupted verdict needs both the UserButton source and a tone cut short. Rebuild
         // at 441000 frames, or the button after all 4410000, gives STOPPED_BEFORE_100S instead.
         r.stopped = true;
         r.stop_source = "UserButton";
         r.generated_tone_frames = 441000;
       },
       "INTERRUPTED_BY_USER_BEFORE_100S", false},
      {"other stop before the end",
       [](ToneTestResult& r) {
         r.stopped = true;
         r.stop_source = "Rebuild";
         r.generated_tone_frames = 441000;
       },
       "STOPPED_BEFORE_100S", false},
      {"user stop after the last frame",
       [](ToneTestResult& r) {
         r.stopped = true;
         r.stop_source = "UserButton";
       },
       "STOPPED_BEFORE_100S", true},
      {"zero RTP counts count as reached",
       [](ToneTestResult& r) { r.actual_rtp_packets = r.actual_rtp_egress_frames = 0; }, "PASS", true},
      {"RTP short of the packets", [](ToneTestResult& r) { r.actual_rtp_packets = 12528; }, "FAIL_INCOMPLETE", true},
      {"wrong pad", [](ToneTestResult& r) { r.pad_frames = 0; }, "FAIL_INCOMPLETE", false},
  };
  for (const Case& c : cases) {
    ToneTestResult r = complete_run();
    c.change(r);
    EXPECT_STREQ(tone_test_verdict(r), c.verdict) << c.name;
    EXPECT_EQ(tone_payload_pass(r), c.payload_pass) << c.name;
  }
}

// The packet times must add up: 144 tail frames last 3265.306 us and 208 pad frames 4716.553 us,
// together the 7981.859 us of one 352-frame packet.
TEST(ToneReport, GoldenTextOfACompleteRun) {
  EXPECT_EQ(format_tone_test_result(complete_run()),
            "duVUrav WIP016H11H_1000HZ_100S_PURE_TONE_TEST_RESULT:\n"
            "verdict=PASS source=TestTone_1kHz graph_path=legacy_reservoir_bridge frequency_hz=1000 "
            "requested_duration_seconds=100 exact_tone_duration_us=100000000 level_dbfs=-6.000 channel_mode=stereo\n"
            "math: sample_rate=44100 packet_frames=352 packet_us=7981.859 planned_tone_frames=4410000 "
            "expected_packets=12529 tail_tone_frames=144 tail_tone_us=3265.306 packet_pad_frames=208 "
            "packet_pad_us=4716.553 transport_frames_including_final_zero_pad=4410208 "
            "transport_duration_us=100004717\n"
            "result: generated_tone_frames=4410000 accepted_packets=12529 transport_frames=4410208 pad_frames=208 "
            "expected_cycles=100000 backpressure_retries=0 producer_elapsed_us=99936145 remaining_tone_frames=0 "
            "remaining_tone_us=0 stopped=false stop_source=None stop_detail=none\n"
            "transport_audit: source_blocks_accepted=12529 source_block_frames=352 bridge_blocks_submitted=12529 "
            "bridge_block_frames=352 actual_alac_packets=12531 actual_rtp_packets=12531 "
            "actual_rtp_egress_frames=4410912 actual_homepod_translated_frames=4410208 transport_drained=true "
            "drain_wait_us=2100000\n"
            "post_completion_audit: tone_payload_pass=true payload_expected_packets=12529 "
            "payload_expected_transport_frames=4410208 post_completion_alac_packets=2 post_completion_rtp_packets=2 "
            "post_completion_rtp_frames=704 actual_counts_include_drain_and_close_tail=true "
            "post_completion_extra_is_not_payload_failure=true "
            "m5_pt85_receiver_origin_conditional_not_tone_failure=true\n"
            "stop_audit: stop_requested=false stop_source=None\n"
            "amplitude: ideal_peak_linear=0.501 ideal_rms_linear=0.354 measured_peak_linear=0.501 "
            "measured_peak_dbfs=-6.000 measured_rms_left_linear=0.354 measured_rms_left_dbfs=-9.011 "
            "measured_rms_right_linear=0.354 measured_rms_right_dbfs=-9.011\n"
            "invariants: exact_100s_tone_payload=true type96_packet_aligned=true "
            "final_packet_zero_pad_only_after_100s=true expected_100000_cycles=true rtp_count_reached=true "
            "rtp_egress_frames_reached=true transport_drained=true tone_payload_pass=true user_interrupted=false "
            "post_completion_extra_is_not_payload_failure=true "
            "m5_pt85_receiver_origin_conditional_not_tone_failure=true rtp_timestamp_step_unchanged=352 "
            "alac_path_unchanged=true transport_timing_unchanged=true");
}

TEST(ToneReport, SilentChannelReadsMinus300Dbfs) {
  ToneTestResult r = complete_run();
  // Zero energy has no finite logarithm, so the report prints a floor of -300 dBFS instead of an
  // infinity.
  r.sum_sq_right = 0.0;
  EXPECT_NE(format_tone_test_result(r).find("measured_rms_right_linear=0.000 measured_rms_right_dbfs=-300.000"),
            std::string::npos);
}

TEST(ToneProgress, BarAndFigures) {
  struct Case {
    uint64_t sent, total;
    const char* bar;
  };
  // The bar has 20 cells, so half the frames fill 10. One packet too many shows 100.01 percent but
  // the bar stays at 20 cells, and a total of zero reads as 100 percent instead of dividing by it.
  const Case cases[] = {{2205000, 4410000, "[##########..........] percent=50.00"},
                        {0, 4410000, "[....................] percent=0.00"},
                        {4410352, 4410000, "[####################] percent=100.01"},
                        {5, 0, "[####################] percent=100.00"}};
  for (const Case& c : cases) {
    ToneProgress p;
    p.frames_sent = c.sent;
    p.total_frames = c.total;
    EXPECT_NE(format_tone_test_progress(p).find(c.bar), std::string::npos) << c.sent;
  }
  // The values are positional, so reordering the members of ToneProgress changes what this means.
  // 126 packets * 352 are the 44352 frames; the two clock readings in nanoseconds lie 1006000 us
  // apart, while 44352 / 44100 s of tone is 1005714 us.
  ToneProgress p{"", 44352, 4410000, 126, 0, 0, 2816, 2816, 1'000'000'000, 2'006'000'000, false};
  EXPECT_EQ(format_tone_test_progress(p),
            "duVUrav WIP016H11H_1000HZ_100S_PROGRESS: progress=[....................] percent=1.01 "
            "graph_path=unknown tone_frames=44352/4410000 type96_packets=126/12529 elapsed_wall_us=1006000 "
            "elapsed_tone_us=1005714 remaining_tone_us=98994286 remaining_seconds=98.99 reservoir_level_frames=2816 "
            "profile_ahead_frames=2816 pad_frames_so_far=0 backpressure_retries=0 "
            "human_prompt=test_running_do_not_press_stop_result_window_opens_automatically exact_100s_target=true "
            "type96_packet_frames=352");
}

TEST(TonePacing, SleepsOnlyUntilTheAbsoluteDeadline) {
  struct Case {
    uint64_t sent, ahead;
    int64_t now;
    int64_t expected_sleep;  // -1: none
  };
  const int64_t start = 5'000'000'000;
  // The deadline is start plus the playing time of the frames beyond the lead. 3168 - 2816 = 352
  // frames last 7981.859 us, cut to 7981 whole microseconds, hence 7981000 ns. In the last case
  // 44100 frames give exactly one second after start, whatever the time is now.
  const Case cases[] = {
      {3168, 0, start, -1},                                   // no lead: never waits
      {2816, 2816, start, -1},                                // not beyond the lead yet
      {3168, 2816, start, start + 7981000},                   // one packet beyond: 7981 us after start
      {3168, 2816, start + 7981000, -1},                      // already due: no sleep
      {44100 + 2816, 2816, start + 20'000'000, start + 1'000'000'000},  // a late tick catches up to the schedule
  };
  for (const Case& c : cases) {
    // Stays -1 unless the sleep callback runs; real deadlines here are at least 5'000'000'000, so
    // the two cannot be confused.
    int64_t slept = -1;
    const ToneClock clock{[&] { return c.now; }, [&](int64_t deadline) { slept = deadline; }};
    pace_tone_frames(c.sent, c.ahead, start, clock);
    EXPECT_EQ(slept, c.expected_sleep) << c.sent << " " << c.ahead;
  }
}

TEST(ToneDrain, InertStreamTimesOutAfterEightSecondsAndStopReturnsAtOnce) {
  StreamHandle stream;
  std::atomic<bool> stop{false};
  int64_t now = 0;
  int polls = 0;
  // Jumping the clock to the deadline is what lets the timeout arrive; with a fixed clock the wait
  // would have no end. 800 polls over 8 seconds means one every 10 ms.
  const ToneClock clock{[&] { return now; }, [&](int64_t deadline) {
                          ++polls;
                          now = deadline;
                        }};
  const ToneDrain waited = wait_tone_drain(stream, 12529, 4410208, stop, clock);
  EXPECT_FALSE(waited.drained);
  EXPECT_EQ(waited.waited_us, 8'000'000u);
  EXPECT_EQ(polls, 800);

  // With stop already set the wait returns before its first sleep. The flag does not hide a
  // finished drain: the last call expects zero packets and reports drained although stop is still
  // set.
  stop = 1;
  now = 0;
  polls = 0;
  const ToneDrain stopped = wait_tone_drain(stream, 12529, 4410208, stop, clock);
  EXPECT_EQ(stopped.waited_us, 0u);
  EXPECT_EQ(polls, 0);
  // Nothing to send is drained when no packet was expected.
  EXPECT_TRUE(wait_tone_drain(stream, 0, 0, stop, clock).drained);
}

TEST(ToneDrain, WaitsForTheLastEncodedPacketToBeSent) {
  StreamHandle stream;
  std::atomic<bool> stop{false};
  int64_t now = 0;
  int polls = 0;
  // Every packet is encoded and the queue is empty, but the sender has counted
  // one packet less: it sends the last one at the third poll.
  stream.alac_encoded_packets = 3;
  stream.homepod_translated_frames = 3 * 352;
  // Two sent packets against three encoded ones. A wait that looked only at the encoder counters
  // would return here with no poll at all.
  stream.packet_clock.packets = 2;
  stream.sent_frames = 2 * 352;
  const ToneClock clock{[&] { return now; }, [&](int64_t deadline) {
                          now = deadline;
                          // Packets and frames move together, to 3 and 1056, so the next check
                          // sees both targets met.
                          if (++polls == 3) {
                            stream.packet_clock.packets = 3;
                            stream.sent_frames = 3 * 352;
                          }
                        }};
  const ToneDrain drain = wait_tone_drain(stream, 3, 3 * 352, stop, clock);
  EXPECT_TRUE(drain.drained);
  // The returned record holds the counters as last read, after the third packet went out, and no
  // further sleep follows.
  EXPECT_EQ(drain.last.rtp_packets, 3u);
  EXPECT_EQ(polls, 3);
}

}  // namespace
