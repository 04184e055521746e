// The paced file source on the real clock, beside the threads that drain it:
// its resume and loop handling, and the hand-over of compressed or over-long
// files to the block pump. Its schedule is judged on a stepped clock elsewhere.
#include <gtest/gtest.h>

#include "pipeline/playback_control.h"
#include "pipeline/source_reservoir.h"
#include "support/audio_file_fixture.h"
#include "file_source_fixture.h"
#include "sources/block_pump_choice.h"
#include "sources/paced_file_source.h"
#include "support/pump_watchdog.h"
#include "support/reservoir_drain.h"
#include "support/runtime_log_capture.h"
#include "sources/whole_file_decode.h"
#include "support/starvation_report.h"

namespace {

using namespace std::chrono_literals;

class PacedFileSourceConcurrency : public FileSourceFixture {
 protected:
  PacedFileSourceConcurrency() : FileSourceFixture(1760, 88352) {}
  // Runs the source on this thread under a watchdog.
  void play(const std::string& path, uint64_t start_frame, bool loop, std::function<bool()> stop_when = nullptr) {
    StopWhen watchdog(stop_, std::move(stop_when), 20s);
    run_paced_file_source(path, use_media_foundation_block_pump(path), reservoir_, control_, 1760, 88352, stop_,
                          start_frame, &position_, loop, nullptr);
    EXPECT_FALSE(watchdog.timed_out());
  }
};

// Timing is not asserted under the race checker, whose slowdown is no pacing fault.
using PacedFileSourceTiming = PacedFileSourceConcurrency;

// The schedule itself is judged on a stepped clock; this run judges that the
// source a session gets waits on the real clock. Two seconds of WAV in
// 1760-frame blocks: 50 full blocks each followed by a wait and one of 200,
// so the run cannot end before 50 x 1760 / 44100 s. Behind that it may be
// only by its last wake-up's lateness, however starved the host; the bound
// allows a second of it (a starved host has held a thread off for half of
// one), so it fails a source that waits on a slower clock or a block's
// length after each late wake-up, not a busy machine.
TEST_F(PacedFileSourceTiming, WholeFileRouteWaitsOnTheRealClockAndFeedsEveryFrame) {
  ASSERT_TRUE(audio_fixture::make_tone_file("tone.wav", 2.0, 44100, 2, {"-c:a", "pcm_s16le"}));
  const std::vector<int16_t> judge = audio_fixture::ffmpeg_cli_decode("tone.wav");
  ReservoirDrain drain(reservoir_, 8192, 1ms);
  play("tone.wav", 0, false);
  ASSERT_TRUE(duv_test::wait_until([&] { return drain.frames() == 88200; }, 5s));
  drain.stop();
  // From the begin line (the schedule starts after it) to the end line, on
  // the log's own steady-clock stamps.
  const double seconds =
      static_cast<double>(log_.steady_ns_of("NATURAL_EOF_REACHED") - log_.steady_ns_of("FILE_SOURCE_PACED_BEGIN")) / 1e9;
  const double scheduled = 50 * 1760 / 44100.0;
  EXPECT_GE(seconds, scheduled);
  EXPECT_LT(seconds, scheduled + 1.0) << duv_test::host_load_text();
  EXPECT_EQ(drain.samples(), judge);
  EXPECT_TRUE(reservoir_.producer_done.load());
}

// The threads that change the push size and raise the stop run on the real
// clock beside the source: the stop waits for the change to have applied, and
// the file plays on 2.3 s past the stop's frame, so a starved helper thread
// changes nothing but the frame the source stops at.
TEST_F(PacedFileSourceConcurrency, ResumeStopAndPushChanges) {
  ASSERT_TRUE(audio_fixture::make_tone_file("tone.wav", 4.0, 44100, 2, {"-c:a", "pcm_s16le"}));
  const std::vector<int16_t> judge = audio_fixture::ffmpeg_cli_decode("tone.wav");
  {
    // A saved position beyond the end: nothing to play.
    ReservoirDrain drain(reservoir_, 8192, 1ms);
    play("tone.wav", 500000, false);
    EXPECT_EQ(reservoir_.ingress_frames.load(), 0u);
    const std::string end_line = "zeVAdez NATURAL_EOF_REACHED: frame_pos=176400 total_frames=176400";
    EXPECT_EQ(log_.texts_with("zeVAdez NATURAL_EOF_REACHED").at(0).substr(0, end_line.size()), end_line);
  }
  init_source_reservoir(reservoir_);
  stop_ = false;
  position_.frame = 0;
  {
    // Resume at one second, the push size drops to 352 during play, then a stop.
    ReservoirDrain drain(reservoir_, 8192, 1ms);
    std::thread change([&] {
      const ThreadFaultStack fault_stack;
      (void)duv_test::wait_until([&] { return position_.frame.load() >= 44100 + 8 * 1760; }, 5s);
      set_live_push_and_prebuffer_frames(control_, 352, 88352);
    });
    play("tone.wav", 44100, false, [&] {
      return position_.frame.load() >= 44100 + 30000 && !log_.texts_with("LIVE_LATENCY_PUSH_APPLIED").empty();
    });
    change.join();
    // The drain takes at its own pace what the source submitted; a starved
    // drain may not yet have taken the last blocks when the source returns.
    EXPECT_TRUE(duv_test::wait_until([&] { return drain.frames() == reservoir_.ingress_frames.load(); }, 20s))
        << "the drain took " << drain.frames() << " of " << reservoir_.ingress_frames.load() << " frames; "
        << duv_test::host_load_text();
    drain.stop();
    const uint64_t stopped_at = position_.frame.load();
    EXPECT_LT(stopped_at, 176400u);
    const std::vector<int16_t> fed = drain.samples();
    ASSERT_EQ(fed.size() / 2, stopped_at - 44100);
    EXPECT_TRUE(std::equal(fed.begin(), fed.end(), judge.begin() + 2 * 44100));
    EXPECT_EQ(log_.texts_with("zeVAdez NET_RECOVERY_FILE_RESUME_POSITION").back(),
              "zeVAdez NET_RECOVERY_FILE_RESUME_POSITION: start_frame=44100 total_frames=176400 "
              "resume_policy=decode_again_skip_to_saved_frame");
    EXPECT_EQ(log_.texts_with("LIVE_LATENCY_PUSH_APPLIED"),
              std::vector<std::string>{"LIVE_LATENCY_PUSH_APPLIED source=file old_push_frames=1760 new_push_frames=352 "
                                       "policy=Tarn_PlaybackControl_push_frames_read_each_loop"});
    ASSERT_EQ(log_.texts_with("zeVAdez FILE_PUMP_STOPPED_BEFORE_EOF").size(), 1u) << duv_test::host_load_text();
    EXPECT_EQ(log_.texts_with("zeVAdez FILE_PUMP_STOPPED_BEFORE_EOF").at(0),
              "zeVAdez FILE_PUMP_STOPPED_BEFORE_EOF: frame_pos=" + std::to_string(stopped_at) +
                  " total_frames=176400 loop_audio_file=false completed_loops=0 producer_done=true stop_flag=true "
                  "resume_frame=" + std::to_string(stopped_at));
  }
}

TEST_F(PacedFileSourceConcurrency, LoopingRestartsAtFrameZeroWithoutAGap) {
  ASSERT_TRUE(audio_fixture::make_tone_file("short.wav", 1.0, 44100, 2,
                                            {"-af", "atrim=end_sample=10000", "-c:a", "pcm_s16le"}));
  const std::vector<int16_t> once = audio_fixture::ffmpeg_cli_decode("short.wav");
  ASSERT_EQ(once.size(), 20000u);
  ReservoirDrain drain(reservoir_, 8192, 1ms);
  play("short.wav", 0, true, [&] { return reservoir_.ingress_frames.load() >= 25000; });
  // The drain takes what the source submitted at its own pace: wait for it.
  EXPECT_TRUE(duv_test::wait_until([&] { return drain.frames() >= 25000; }, std::chrono::seconds(20)));
  drain.stop();
  const std::vector<int16_t> fed = drain.samples();
  ASSERT_GE(fed.size(), 50000u);
  for (size_t i = 0; i < fed.size(); ++i) ASSERT_EQ(fed[i], once[i % once.size()]) << "sample " << i;
  EXPECT_EQ(log_.texts_with("WIP016H11I_LOOP_AUDIO_FILE_RESTART").at(0),
            "WIP016H11I_LOOP_AUDIO_FILE_RESTART: path=legacy_reservoir total_frames=10000 completed_loops=1 "
            "restart_frame=0 reason=natural_eof_loop_checkbox_enabled source_role=reservoir_filler_only "
            "graph_timing_unchanged=true");
}

TEST_F(PacedFileSourceConcurrency, CompressedAndOverLongFilesGoThroughTheBlockPump) {
  ASSERT_TRUE(audio_fixture::make_tone_file("tone.mp3", 1.0, 44100, 2, {"-c:a", "libmp3lame"}));
  ASSERT_TRUE(audio_fixture::make_tone_file("long.wav", 2.0, 44100, 2, {"-c:a", "pcm_s16le"}));
  for (const char* path : {"tone.mp3", "long.wav"}) {
    duv_test::ScopedEnv limit(kWholeFileMaxFramesSetting, "44100");
    init_source_reservoir(reservoir_);
    stop_ = false;
    ReservoirDrain drain(reservoir_, 8192, 1ms);
    play(path, 0, false);
    EXPECT_TRUE(reservoir_.producer_done.load()) << path;
    EXPECT_GT(drain.frames() + reservoir_adaptive_frames(reservoir_), 40000u) << path;
  }
  EXPECT_EQ(log_.texts_with("RC3A_AUDIO_FILE_LOOP_ROUTE").size(), 2u);
  EXPECT_EQ(log_.texts_with("WIP016G_SAFE_FILE_NATURAL_EOF").size(), 2u);
  // The over-long WAV declares its length: it goes to the pump at once, never
  // decoded whole up to the limit and refused.
  EXPECT_TRUE(log_.texts_with("Audio preflight refused").empty());
  EXPECT_TRUE(log_.texts_with("FILE_SOURCE_PACED_BEGIN").empty());
}

TEST_F(PacedFileSourceConcurrency, NothingDecodedEndsAtOnceWithTheHint) {
  play("missing.wav", 0, true);
  EXPECT_TRUE(reservoir_.producer_done.load());
  EXPECT_EQ(log_.texts_with("No decoded PCM submitted.").at(0),
            "No decoded PCM submitted. For FLAC/MP3/AAC/M4A/OGG, install ffmpeg.exe and put it on PATH.");
}

}  // namespace
