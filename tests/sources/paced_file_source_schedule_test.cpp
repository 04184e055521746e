// The paced file source's schedule, judged exactly on a clock the test steps:
// each block goes out when its first frame is due, a late wake-up is won back
// by the blocks after it, and a stop or a new push size takes effect at the
// next block. Nothing here waits in real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/clock.h"
#include "pipeline/playback_control.h"
#include "pipeline/source_reservoir.h"
#include "support/audio_file_fixture.h"
#include "file_source_fixture.h"
#include "sources/block_pump_choice.h"
#include "sources/paced_file_source.h"
#include "support/stepped_sender_clock.h"

namespace {

constexpr int64_t kStartNs = 1'000'000'000;  // where the stepped clock starts

// What the source had done when it began a wait.
struct Wait {
  int64_t asked_at_ns = 0;
  int64_t deadline_ns = 0;
  uint64_t submitted_frames = 0;
};

// Runs the source on a stepped clock. Every wait takes what the source has
// submitted so far out of the reservoir, as the stream would; `during_wait`
// acts from inside a chosen wait.
class PacedFileSourceSchedule : public FileSourceFixture {
 protected:
  PacedFileSourceSchedule() : FileSourceFixture(1760, 88352) {
    stepped_.on_wait = [this](size_t index) {
      submitted_.push_back(reservoir_.ingress_frames.load());
      take_submitted();
      if (during_wait_.contains(index)) during_wait_[index]();
    };
  }
  void play(const std::string& path, uint64_t start_frame, bool loop) {
    run_paced_file_source(path, use_media_foundation_block_pump(path), reservoir_, control_, 1760, 88352, stop_,
                          start_frame, &position_, loop, nullptr, stepped_.clock());
    take_submitted();
  }
  void take_submitted() {
    std::lock_guard<std::mutex> lock(reservoir_.mutex);
    const std::vector<int16_t> block = read_samples(reservoir_.fifo, adaptive_fifo_frames(reservoir_.fifo) * 2);
    taken_.insert(taken_.end(), block.begin(), block.end());
  }
  std::vector<Wait> waits() const {
    std::vector<Wait> seen;
    for (size_t i = 0; i < stepped_.waits.size(); ++i) {
      seen.push_back({stepped_.asked_at[i], stepped_.waits[i], submitted_[i]});
    }
    return seen;
  }
  SteppedSenderClock stepped_;
  std::map<size_t, std::function<void()>> during_wait_;
  std::vector<uint64_t> submitted_;
  std::vector<int16_t> taken_;
};

// The waits a run should make: after each block, until the block that ends
// the file (which does not wait), the source waits for the moment the frames
// it has submitted since `anchor_ns` are due. A late wake-up delays the next
// blocks only until their own moments come round again.
std::vector<Wait> expected_waits(int64_t anchor_ns, const std::vector<uint64_t>& block_ends, uint64_t first_frame,
                                 const std::map<size_t, int64_t>& late_ns) {
  std::vector<Wait> waits;
  int64_t now_ns = anchor_ns;
  for (const uint64_t end : block_ends) {
    const int64_t deadline_ns = anchor_ns + media_frames_to_ns(end - first_frame);
    const auto late = late_ns.find(waits.size());
    waits.push_back({now_ns, deadline_ns, end - first_frame});
    now_ns = std::max(now_ns, deadline_ns) + (late == late_ns.end() ? 0 : late->second);
  }
  return waits;
}

std::vector<uint64_t> block_ends(uint64_t from, uint64_t block, uint64_t count) {
  std::vector<uint64_t> ends;
  for (uint64_t i = 1; i <= count; ++i) ends.push_back(from + i * block);
  return ends;
}

void expect_waits(const std::vector<Wait>& got, const std::vector<Wait>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].submitted_frames, want[i].submitted_frames) << "wait " << i;
    EXPECT_EQ(got[i].deadline_ns, want[i].deadline_ns) << "wait " << i;
    EXPECT_EQ(got[i].asked_at_ns, want[i].asked_at_ns) << "wait " << i;
  }
}

// Two seconds in 1760-frame blocks: 50 full blocks, each followed by a wait,
// and one of 200 that ends the file at once. The eleventh wake-up comes 300 ms
// late (seven and a half blocks' worth): the next blocks go out back to back until the
// schedule is met again, so the file still ends on time and nothing is lost.
TEST_F(PacedFileSourceSchedule, EveryBlockGoesOutWhenDueAndALateWakeUpIsWonBack) {
  ASSERT_TRUE(audio_fixture::make_tone_file("tone.wav", 2.0, 44100, 2, {"-c:a", "pcm_s16le"}));
  const std::vector<int16_t> judge = audio_fixture::ffmpeg_cli_decode("tone.wav");
  stepped_.overshoot[10] = 300'000'000;
  play("tone.wav", 0, false);
  const auto want = expected_waits(kStartNs, block_ends(0, 1760, 50), 0, stepped_.overshoot);
  expect_waits(waits(), want);
  // The eight blocks after the late wake-up went out together, then the schedule held again.
  const std::vector<Wait> seen = waits();
  ASSERT_EQ(seen.size(), 50u);
  EXPECT_EQ(seen[11].asked_at_ns, seen[18].asked_at_ns);
  EXPECT_GT(seen[18].asked_at_ns, seen[17].deadline_ns);
  EXPECT_EQ(seen[19].asked_at_ns, seen[18].deadline_ns);
  EXPECT_EQ(stepped_.now, kStartNs + media_frames_to_ns(50 * 1760));
  EXPECT_EQ(taken_, judge);
  EXPECT_EQ(reservoir_.fifo.samples_dropped, 0u);
  EXPECT_TRUE(reservoir_.producer_done.load());
  EXPECT_EQ(position_.frame.load(), 88200u);
  EXPECT_EQ(log_.texts_with("zeVAdez FILE_SOURCE_PACED_BEGIN").at(0),
            "zeVAdez FILE_SOURCE_PACED_BEGIN: total_frames=88200 duration_ms=2000 initial_block_frames=1760 "
            "control_push_frames=1760 prebuffer_target_frames=88352 loop_audio_file=false "
            "old_bulk_ingest_disabled=true tarn_frame_pos_loop=true live_latency_governor=true");
  // The prebuffer target is longer than the file: announced with the last block.
  EXPECT_EQ(log_.texts_with("zeVAdez FILE_PREBUFFER_AVAILABLE").at(0),
            "zeVAdez FILE_PREBUFFER_AVAILABLE: frame_pos=88200 target_prebuffer_frames=88352 total_frames=88200");
  const auto periodic = log_.texts_with("zeVAdez FILE_PUMP_PERIODIC");
  ASSERT_EQ(periodic.size(), 1u);
  EXPECT_TRUE(periodic[0].starts_with("zeVAdez FILE_PUMP_PERIODIC: frame_pos=88200 total_frames=88200 percent=100.00 "
                                      "ingress_frames=88200 "))
      << periodic[0];
  EXPECT_EQ(log_.texts_with("zeVAdez NATURAL_EOF_REACHED").at(0),
            "zeVAdez NATURAL_EOF_REACHED: frame_pos=88200 total_frames=88200 loop_audio_file=false completed_loops=0 "
            "producer_done=true close_deferred_until_bridge_drain_and_1200ms=true");
  EXPECT_TRUE(log_.texts_with("LIVE_LATENCY_PUSH_APPLIED").empty());
}

// Resumed at one second: the schedule starts at the resume. The push size
// drops to 352 during the third wait and the stop comes during the seventh:
// the fourth block is already 352 frames on the same schedule, and no block
// and no wait follows the stop.
TEST_F(PacedFileSourceSchedule, APushSizeChangeAndAStopTakeEffectAtTheNextBlock) {
  ASSERT_TRUE(audio_fixture::make_tone_file("tone.wav", 2.0, 44100, 2, {"-c:a", "pcm_s16le"}));
  const std::vector<int16_t> judge = audio_fixture::ffmpeg_cli_decode("tone.wav");
  during_wait_[2] = [&] { set_live_push_and_prebuffer_frames(control_, 352, 88352); };
  during_wait_[6] = [&] { stop_ = true; };
  play("tone.wav", 44100, false);
  std::vector<uint64_t> ends = block_ends(44100, 1760, 3);
  for (const uint64_t end : block_ends(ends.back(), 352, 4)) ends.push_back(end);
  expect_waits(waits(), expected_waits(kStartNs, ends, 44100, {}));
  EXPECT_EQ(reservoir_.ingress_frames.load(), ends.back() - 44100);
  EXPECT_EQ(position_.frame.load(), ends.back());
  ASSERT_EQ(taken_.size(), 2 * (ends.back() - 44100));
  EXPECT_TRUE(std::equal(taken_.begin(), taken_.end(), judge.begin() + 2 * 44100));
  EXPECT_TRUE(reservoir_.producer_done.load());
  EXPECT_EQ(log_.texts_with("zeVAdez FILE_PUMP_STOPPED_BEFORE_EOF").at(0),
            "zeVAdez FILE_PUMP_STOPPED_BEFORE_EOF: frame_pos=50788 total_frames=88200 loop_audio_file=false "
            "completed_loops=0 producer_done=true stop_flag=true resume_frame=50788");
}

// A looping file keeps one schedule across its seams: the block that ends a
// pass waits for its place like any other, and the next pass's first block
// follows it on the same schedule. 10,000 frames are five 1760-frame blocks
// and one of 1200, each followed by a wait. Over 100 passes the frames
// submitted stay within one block of the media time elapsed (a schedule that
// restarted at each seam ran a block fast per pass, 1.2 % here), a late
// wake-up at a seam is won back, and the audio is the file, 100 times over.
TEST_F(PacedFileSourceSchedule, ALoopingFileKeepsOneScheduleAcrossItsSeams) {
  ASSERT_TRUE(audio_fixture::make_tone_file("short.wav", 1.0, 44100, 2,
                                            {"-af", "atrim=end_sample=10000", "-c:a", "pcm_s16le"}));
  const std::vector<int16_t> once = audio_fixture::ffmpeg_cli_decode("short.wav");
  ASSERT_EQ(once.size(), 20000u);
  constexpr uint64_t kPasses = 100;
  std::vector<uint64_t> ends;
  for (uint64_t pass = 0; pass < kPasses; ++pass) {
    for (const uint64_t end : {1760, 3520, 5280, 7040, 8800, 10000}) ends.push_back(pass * 10000 + end);
  }
  stepped_.overshoot[5] = 300'000'000;  // the wake-up after the first seam
  during_wait_[ends.size() - 1] = [&] { stop_ = true; };
  play("short.wav", 0, true);
  expect_waits(waits(), expected_waits(kStartNs, ends, 0, stepped_.overshoot));
  for (const Wait& wait : waits()) {
    // Frames due by then (rounded up: the clock counts whole nanoseconds).
    const auto elapsed = static_cast<uint64_t>(
        (static_cast<unsigned __int128>(wait.asked_at_ns - kStartNs) * 44100 + 999'999'999) / 1'000'000'000);
    ASSERT_LE(wait.submitted_frames, elapsed + 1760) << "asked at " << wait.asked_at_ns;
  }
  EXPECT_EQ(stepped_.now, kStartNs + media_frames_to_ns(kPasses * 10000));
  ASSERT_EQ(taken_.size(), kPasses * once.size());
  for (uint64_t pass = 0; pass < kPasses; ++pass) {
    ASSERT_TRUE(std::equal(once.begin(), once.end(), taken_.begin() + static_cast<ptrdiff_t>(pass * once.size())))
        << "pass " << pass;
  }
  EXPECT_EQ(reservoir_.fifo.samples_dropped, 0u);
  EXPECT_EQ(log_.texts_with("WIP016H11I_LOOP_AUDIO_FILE_RESTART").size(), kPasses - 1);
}

}  // namespace
