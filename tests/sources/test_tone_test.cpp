/*
 * Runs the tone producer through its whole schedule on a simulated clock and checks the PCM,
 * counters, log lines and verdicts it leaves. The bench hands run_test_tone a clock whose wait
 * records the deadline, moves time forward, empties the reservoir and may raise the stop. What is
 * drained gathers in one PCM buffer, with a last drain after the producer returns. The complete
 * run passes that buffer to FFmpeg for an independent measurement, while the other tests look at
 * stopping, the lead over real time and single blocks.
 */
#include "sources/test_tone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>

#include "support/temp_dir_log_capture.h"

namespace {

// Replays a tone run without waiting: the clock jumps to every deadline, and
// at each jump the test stands in for the pump thread and takes what the
// reservoir holds (stamping the forensic ledger as the bridge would).
struct ToneBench {
  SourceReservoir reservoir;
  StreamHandle stream;
  std::atomic<bool> stop{false};
  int64_t now = 1'000'000'000;
  int64_t stop_at_ns = -1;  // raise the stop once the clock passes this
  std::vector<int16_t> pcm;
  // Incremented before each use, so the first stamped block has number 1 and numbering runs on
  // across drains.
  uint64_t bridged_blocks = 0;
  std::vector<int64_t> sleeps;

  ToneBench() { init_source_reservoir(reservoir); }

  // Both callbacks hold a pointer to this bench, so it must stay in place and outlive the returned
  // clock.
  ToneClock clock() {
    return ToneClock{[this] { return now; },
                     [this](int64_t deadline) {
                       sleeps.push_back(deadline);
                       // A deadline already past leaves the time unchanged, so the clock never
                       // runs backwards.
                       now = std::max(now, deadline);
                       drain_reservoir();
                       if (stop_at_ns >= 0 && now >= stop_at_ns) stop = 1;
                     }};
  }

  void drain_reservoir() {
    std::vector<int16_t> taken;
    {
      // The lock covers only the read from the fifo. Stamping and collecting work on the local
      // copy after it is released.
      std::lock_guard<std::mutex> lock(reservoir.mutex);
      taken = read_samples(reservoir.fifo, reservoir.fifo.hot.size() + reservoir.fifo.cold.size());
    }
    // 704 samples are 352 stereo frames. A shorter remainder is not stamped but still reaches pcm:
    // 1500 samples give two stamps and 92 samples without one.
    for (size_t block = 0; block + 704 <= taken.size(); block += 704) {
      (void)stamp_forensic_bridge_block(reservoir.forensic, 352, ++bridged_blocks, capture_clock_stamp(), "test_pump");
    }
    pcm.insert(pcm.end(), taken.begin(), taken.end());
  }

  ToneTestResult run(uint64_t prebuffer, int32_t channel_mode = 2) {
    ToneSession session{reservoir, stream, stop, prebuffer, 352, 352, channel_mode};
    ToneTestResult result = run_test_tone(session, clock());
    // Collects whatever was submitted after the last wait, which no clock callback has taken.
    drain_reservoir();
    return result;
  }
};

// FFmpeg's astats over raw 44.1 kHz stereo PCM: one figure by its label.
struct Astats {
  std::string text;
  // Takes the first match in the text. A missing figure gives -1000, far outside the tolerances
  // used here, so the comparison fails instead of passing by chance.
  double figure(const std::string& label) const {
    std::smatch m;
    const std::regex re(label + ": (-?[0-9.]+)");
    return std::regex_search(text, m, re) ? std::stod(m[1]) : -1000.0;
  }
  std::vector<double> per_channel(const std::string& label) const {
    std::vector<double> values;
    const std::regex re(label + ": (-?[0-9.]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
      values.push_back(std::stod((*it)[1]));
    }
    return values;
  }
};

Astats ffmpeg_astats(const std::vector<int16_t>& pcm, const std::filesystem::path& dir) {
  const std::filesystem::path raw = dir / "tone.raw";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // ffmpeg opens it. Raw PCM has no header, which is why the command must state format, rate and
  // channels.
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
  const duv_test::ChildResult child = duv_test::run_child(
      {"ffmpeg", "-hide_banner", "-nostats", "-f", "s16le", "-ar", "44100", "-ac", "2", "-i", raw.string(), "-af",
       "astats", "-f", "null", "-"},
      std::chrono::seconds(60));
  EXPECT_EQ(child.exit_code, 0) << child.stderr_text;
  // FFmpeg writes the astats report to stderr along with its other messages.
  return Astats{child.stderr_text};
}

TEST(TestTone, CompleteRunDeliversTheExactHundredSecondsAtMinusSixDbfs) {
  duv_test::TempDirLogCapture log;
  ToneBench bench;
  const ToneTestResult r = bench.run(1408);

  EXPECT_EQ(r.generated_tone_frames, kTonePlannedFrames);
  EXPECT_EQ(r.accepted_packets, kToneExpectedPackets);
  EXPECT_EQ(r.transport_frames, kToneTransportFrames);
  // 4410000 tone frames fill 12528 packets of 352 and leave 144, so the 12529th packet needs 208
  // zero frames.
  EXPECT_EQ(r.pad_frames, 208u);
  EXPECT_FALSE(r.stopped);
  EXPECT_FALSE(r.transport_drained);  // no stream sends anything here
  EXPECT_TRUE(bench.reservoir.producer_done.load());
  // The producer ends 2816 frames ahead of the clock: the last deadline.
  EXPECT_EQ(r.producer_elapsed_us, (kTonePlannedFrames - 2816) * 1000000 / 44100);

  ASSERT_EQ(bench.pcm.size(), 2 * kToneTransportFrames);
  for (size_t i = 0; i < bench.pcm.size(); i += 2) ASSERT_EQ(bench.pcm[i], bench.pcm[i + 1]) << i;
  for (size_t i = 2 * kTonePlannedFrames; i < bench.pcm.size(); ++i) ASSERT_EQ(bench.pcm[i], 0) << i;

  // FFmpeg judges the tone: -6 dBFS peak, a sine's RMS 3 dB below, 1 kHz.
  const Astats stats = ffmpeg_astats(bench.pcm, std::filesystem::current_path());
  EXPECT_NEAR(stats.figure("Peak level dB"), -6.0, 0.01);
  EXPECT_NEAR(stats.figure("RMS level dB"), -9.01, 0.02);
  for (double crossings : stats.per_channel("Zero crossings")) EXPECT_NEAR(crossings, 200000, 4);
  // The producer's own sum of squares must give the same RMS as FFmpeg's reading of the drained
  // samples.
  EXPECT_NEAR(20 * std::log10(std::sqrt(r.sum_sq_left / r.sample_pairs) / 32768), -9.01, 0.02);

  const auto progress = log.lines_with("WIP016H11H_1000HZ_100S_PROGRESS:");
  ASSERT_EQ(progress.size(), 100u);
  EXPECT_NE(progress[0].find("tone_frames=44352/4410000 type96_packets=126/12529"), std::string::npos);
  EXPECT_NE(progress[98].find("type96_packets=12474/12529"), std::string::npos);
  EXPECT_NE(progress[99].find("progress=[####################] percent=100.00"), std::string::npos);
  EXPECT_NE(progress[99].find("human_prompt=finalizing_result_window"), std::string::npos);

  const auto end = log.lines_with("WIP016H11H_TEST_TONE_END:");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_NE(end[0].find("frames_generated=4410000 transport_frames_submitted=4410208 accepted_type96_packets=12529"),
            std::string::npos);
  EXPECT_NE(end[0].find("final_packet_zero_pad_frames=208 stopped=false"), std::string::npos);
  EXPECT_EQ(log.lines_with("WIP016H11H_1000HZ_100S_USER_PROMPT: test_started=true "
                           "graph_path=legacy_reservoir_bridge").size(),
            1u);
  EXPECT_EQ(log.lines_with("legacy_reservoir_bridge_after_transport_drain").size(), 1u);

  ToneTestResult reported = r;
  // Delivering the full payload is not enough for a passing verdict: the payload check succeeds
  // here although the transport did not drain.
  EXPECT_STREQ(tone_test_verdict(reported), "FAIL_INCOMPLETE");
  EXPECT_TRUE(tone_payload_pass(reported));
}

TEST(TestTone, StopAfterTenSecondsEndsAtTheNextBlockWithoutWaitingForTheDrain) {
  duv_test::TempDirLogCapture log;
  ToneBench bench;
  bench.stop_at_ns = bench.now + 10'000'000'000;
  ToneTestResult r = bench.run(2816, 1);

  EXPECT_TRUE(r.stopped);
  EXPECT_LT(r.generated_tone_frames, kTonePlannedFrames);
  // At the stop the producer has covered ten seconds plus its lead, 441000 + 2816 = 443816 frames,
  // give or take one 352-frame block.
  EXPECT_NEAR(static_cast<double>(r.generated_tone_frames), 10.0 * 44100 + 2816, 352.0);
  EXPECT_EQ(r.drain_wait_us, 0u);
  EXPECT_EQ(r.pad_frames, 0u);
  EXPECT_EQ(r.channel_mode, 1u);
  EXPECT_TRUE(bench.reservoir.producer_done.load());
  EXPECT_STREQ(tone_test_verdict(r), "STOPPED_BEFORE_100S");
  // The verdict depends on who stopped the run, so the same result reads differently once the
  // source is set.
  r.stop_source = "UserButton";
  EXPECT_STREQ(tone_test_verdict(r), "INTERRUPTED_BY_USER_BEFORE_100S");
  EXPECT_EQ(log.lines_with("channel_mode=mono_duplicated_to_stereo").size(), 1u);
}

TEST(TestTone, ProducerStaysTheProfileAheadFramesAheadOfRealTime) {
  struct Case {
    uint64_t prebuffer, ahead;
  };
  // Prebuffers below 2816 are raised to that lead, while 88352 is used as it is.
  const Case cases[] = {{0, 2816}, {1408, 2816}, {2816, 2816}, {88352, 88352}};
  for (const Case& c : cases) {
    EXPECT_EQ(tone_profile_ahead_frames(c.prebuffer), c.ahead);
    ToneBench bench;
    const int64_t start = bench.now;
    // The stop is raised inside the first wait, which leaves sleeps[0] and the ingress count at
    // that moment to be examined.
    bench.stop_at_ns = start;  // stop at the first wait
    (void)bench.run(c.prebuffer);
    ASSERT_FALSE(bench.sleeps.empty());
    // The first wait comes with the first packet beyond the lead.
    const uint64_t first_beyond = (c.ahead / 352 + 1) * 352;
    // With a lead of 2816, eight packets fit and the ninth ends at 3168. The excess of 352 frames
    // is 7981 whole microseconds, so the wait is 7981000 ns. The division must come before the
    // final factor of 1000 to match this rounding.
    EXPECT_EQ(bench.sleeps[0] - start, static_cast<int64_t>((first_beyond - c.ahead) * 1000000 / 44100 * 1000));
    // The packet that passes the lead is submitted before the wait for it, so it is already
    // counted.
    EXPECT_EQ(bench.reservoir.ingress_frames.load(), first_beyond);
  }
}

TEST(TestTone, BlocksCarryTheSineByAbsoluteFrameAndZerosAfterIt) {
  const std::vector<int16_t> first = make_tone_block(0, 352);
  EXPECT_EQ(first[0], 0);
  EXPECT_EQ(first[22], 16422);  // frame 11: a quarter period of 1 kHz
  // 144 tone frames remain from frame 4409856 to the end at 4410000. They fill samples 0 to 287,
  // and zeros follow from 288.
  const std::vector<int16_t> last = make_tone_block(4409856, 144);
  for (size_t i = 0; i < 288; i += 2) EXPECT_EQ(last[i], last[i + 1]);
  for (size_t i = 288; i < last.size(); ++i) EXPECT_EQ(last[i], 0) << i;
  // The same frame index gives the same sample whichever block carries it.
  EXPECT_EQ(make_tone_block(176, 1)[0], first[352]);
  // Only one tone frame was asked for, so index 2, the left sample of the next frame, is already
  // padding.
  EXPECT_EQ(make_tone_block(176, 1)[2], 0);
}

}  // namespace
