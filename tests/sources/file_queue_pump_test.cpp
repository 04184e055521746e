// The bounded file queue pump with a real reservoir drained by a thread: what
// it feeds is compared with the ffmpeg program's decode of the same file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>

#include "pipeline/playback_control.h"
#include "pipeline/source_reservoir.h"
#include "support/audio_file_fixture.h"
#include "sources/file_queue_pump.h"
#include "file_source_fixture.h"
#include "sources/file_queue_settings.h"
#include "support/pump_watchdog.h"
#include "support/reservoir_drain.h"
#include "support/runtime_log_capture.h"
#include "support/starvation_report.h"
#include "support/thread_timer.h"

namespace {

using namespace std::chrono_literals;

TEST(FileQueueSettings, ModeBoundaryCeilingsAndFloors) {
  struct Case {
    const char* name;
    uint64_t requested_prebuffer;
    std::vector<std::pair<const char*, const char*>> env;
    bool small_mode;
    uint64_t prebuffer, ceiling, soft_max;
    const char* floor_line_setting;  // nullptr: no floor line
  };
  const std::vector<Case> cases = {
      {"1408_is_small", 1408, {}, true, 1408, 1408, 1408, nullptr},
      {"1409_is_safe", 1409, {}, false, 176400, 352800, 176400, nullptr},
      {"music_profile", 88352, {}, false, 176400, 352800, 176400, nullptr},
      {"bigger_prebuffer_wins", 200000, {}, false, 200000, 352800, 176400, nullptr},
      {"target_100_gives_352", 88352, {{"DUVURAV_WIP016G_SOURCE_QUEUE_TARGET_FRAMES", "100"}}, false, 176400, 352,
       176400, nullptr},
      {"target_above_max_gives_max", 88352, {{"DUVURAV_WIP016G_SOURCE_QUEUE_TARGET_FRAMES", "999999999"}}, false,
       176400, 882000, 176400, nullptr},
      {"abc_is_default", 88352, {{"DUVURAV_WIP016G_SOURCE_QUEUE_TARGET_FRAMES", "abc"}}, false, 176400, 352800,
       176400, nullptr},
      {"zero_max_floored", 88352, {{"DUVURAV_WIP016G_SOURCE_QUEUE_MAX_FRAMES", "0"}}, false, 176400, 352, 176400,
       "DUVURAV_WIP016G_SOURCE_QUEUE_MAX_FRAMES"},
      {"zero_soft_max_floored", 704, {{"DUVURAV_BETA1A_RESERVOIR_SOFT_MAX_FRAMES", "0"}}, true, 1408, 1408, 352,
       "DUVURAV_BETA1A_RESERVOIR_SOFT_MAX_FRAMES"},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<duv_test::ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<duv_test::ScopedEnv>(name, value));
    std::string lines;
    const FileQueueSettings s = make_file_queue_settings(0, c.requested_prebuffer, 352, lines);
    EXPECT_EQ(s.small_mode, c.small_mode) << c.name;
    EXPECT_EQ(s.effective_prebuffer_frames, c.prebuffer) << c.name;
    EXPECT_EQ(s.refill_ceiling_frames, c.ceiling) << c.name;
    EXPECT_EQ(s.reservoir_soft_max_frames, c.soft_max) << c.name;
    if (c.floor_line_setting == nullptr) {
      EXPECT_EQ(lines, "") << c.name;
    } else {
      EXPECT_EQ(lines, "duVUrav WIP016G_FILE_QUEUE_SETTING_FLOORED: setting=" + std::string(c.floor_line_setting) +
                           " value=0 floor_frames=352 reason=smaller_value_would_stall_the_pump\n")
          << c.name;
    }
  }
}

class FileQueuePumpConcurrency : public FileSourceFixture {
 protected:
  FileQueuePumpConcurrency() : FileSourceFixture(352, 2816) {}
};

// Every decoded frame reaches the reservoir in order before the natural end,
// whether the reservoir is drained fast or keeps pushing back.
TEST_F(FileQueuePumpConcurrency, FeedsTheWholeFileBeforeItsNaturalEnd) {
  ASSERT_TRUE(audio_fixture::make_tone_file("tone.flac", 3.0, 44100, 2, {"-c:a", "flac"}));
  const std::vector<int16_t> judge = audio_fixture::ffmpeg_cli_decode("tone.flac");
  // A small reservoir cap and a slow drain make the consumer wait on the reservoir.
  duv_test::ScopedEnv soft_max("DUVURAV_WIP016G_RESERVOIR_SOFT_MAX_FRAMES", "8192");
  duv_test::ScopedEnv prebuffer("DUVURAV_WIP016G_FILE_PREBUFFER_FRAMES", "4096");
  ReservoirDrain drain(reservoir_, 4096, 2ms);
  StopWhen watchdog(stop_, nullptr, 20s);
  run_bounded_file_queue_pump("tone.flac", reservoir_, control_, 352, 1409, stop_, 0, &position_, false);
  ASSERT_TRUE(duv_test::wait_until([&] { return drain.frames() == judge.size() / 2; }, 5s));
  drain.stop();
  EXPECT_FALSE(watchdog.timed_out());
  EXPECT_EQ(drain.samples(), judge);
  EXPECT_TRUE(reservoir_.producer_done.load());
  EXPECT_EQ(position_.frame.load(), 132300u);
  ASSERT_EQ(log_.texts_with("WIP016G_SAFE_FILE_PREBUFFER_AVAILABLE").size(), 1u);
  ASSERT_EQ(log_.texts_with("RC3A_AUDIO_FILE_BOUNDED_AHEAD_FEED_ACTIVE").size(), 1u);
  const auto summary = log_.texts_with("WIP016G_SAFE_FILE_NATURAL_EOF");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_TRUE(summary[0].starts_with("WIP016G_SAFE_FILE_NATURAL_EOF: decoded_frame_pos=132300 "
                                     "consumed_frame_pos=132300 "))
      << summary[0];
  EXPECT_NE(summary[0].find(" remaining_private_queue_frames=0 producer_open_failed=false producer_done=true "
                            "downstream_producer_done_after_queue_drain=true"),
            std::string::npos);
  const auto begin = log_.texts_with("WIP016G_SAFE_FILE_QUEUE_PUMP_BEGIN");
  ASSERT_EQ(begin.size(), 1u);
  EXPECT_NE(begin[0].find("path=tone.flac start_frame=0 requested_prebuffer_frames=1409 "
                          "effective_file_prebuffer_frames=4096 "),
            std::string::npos)
      << begin[0];
  EXPECT_EQ(log_.texts_with("WIP016G_SAFE_FILE_QUEUE_PRODUCER_OPEN: decoder=media_foundation_source_reader").size(), 1u);
}

// Across the loop seam the PCM is the file twice over, without a gap or a
// repeated frame, the logical position runs on and the file's length is known.
TEST_F(FileQueuePumpConcurrency, LoopSeamIsTwoConcatenatedDecodesAndStopEndsItPromptly) {
  ASSERT_TRUE(audio_fixture::make_tone_file("short.flac", 3.0, 44100, 2,
                                            {"-af", "atrim=end_sample=100000", "-c:a", "flac"}));
  const std::vector<int16_t> once = audio_fixture::ffmpeg_cli_decode("short.flac");
  ASSERT_EQ(once.size(), 200000u);
  for (const bool pipe : {false, true}) {
    duv_test::ScopedEnv force("DUVURAV_WIP016E_FORCE_FFMPEG_PIPE", pipe ? "on" : nullptr);
    stop_ = false;
    init_source_reservoir(reservoir_);
    ReservoirDrain drain(reservoir_, 8192, 1ms, 250000);
    {
      // The pump runs on this thread: the stop is timed from the moment it is
      // raised to the pump's return.
      duv_test::ThreadTimer timer(duv_test::this_thread_id());
      StopWhen stopper(
          stop_,
          [&] {
            if (drain.frames() < 250000) return false;
            timer.start();
            return true;
          },
          20s);
      run_bounded_file_queue_pump("short.flac", reservoir_, control_, 352, 88352, stop_, 0, &position_, true);
      const duv_test::ThreadFigures stop = timer.end();
      ASSERT_FALSE(stopper.timed_out());
      // 20 ms plus one decoder read, with room for the sanitizers; a pump that
      // missed the stop would loop on to the watchdog.
      EXPECT_TRUE(duv_test::stopped_within(stop, 1500ms, 250ms)) << (pipe ? "pipe" : "in-process");
      std::cout << "[ measured ] " << (pipe ? "pipe" : "in-process")
                << " pump, stop to return: " << duv_test::figures_text(stop) << "\n";
    }
    drain.stop();
    std::vector<int16_t> expected;
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), once.begin(), once.end());
    const std::vector<int16_t> fed = drain.samples();
    ASSERT_EQ(fed.size(), 500000u);
    EXPECT_TRUE(std::equal(fed.begin(), fed.end(), expected.begin())) << (pipe ? "pipe" : "in-process");
    EXPECT_GE(position_.frame.load(), 250000u);
    EXPECT_EQ(position_.file_frames.load(), 100000u) << "the file's length, learnt at the first wrap";
    const auto epochs = log_.texts_with("RC3A_AUDIO_FILE_LOOP_EPOCH: completed_loop=1 ");
    ASSERT_FALSE(epochs.empty());
    EXPECT_NE(epochs.back().find(" file_local_frame=0 "), std::string::npos);
    EXPECT_FALSE(log_.texts_with("WIP016G_SAFE_FILE_STOPPED: ").empty());
    EXPECT_EQ(audio_fixture::zombie_children(), 0);
  }
}

// Files whose headers say 0 s take the pump as files of unknown length (see
// BlockPumpChoice): the pump plays them whole, as the ffmpeg program decodes
// them, and knows their length once it has read them.
struct UnknownLengthFile {
  const char* name;
  const char* path;
  std::vector<std::string> encoder;
  bool zero_riff_sizes;
};
void PrintTo(const UnknownLengthFile& c, std::ostream* out) { *out << c.name; }

class FileQueuePumpUnknownLength : public FileSourceFixture, public testing::WithParamInterface<UnknownLengthFile> {
 protected:
  FileQueuePumpUnknownLength() : FileSourceFixture(352, 2816) {}
};

TEST_P(FileQueuePumpUnknownLength, PlaysTheWholeFile) {
  const UnknownLengthFile& c = GetParam();
  ASSERT_TRUE(audio_fixture::make_tone_file_through_pipe(c.path, 1.5, 44100, 2, c.encoder));
  if (c.zero_riff_sizes) {
    ASSERT_TRUE(audio_fixture::zero_riff_sizes(c.path));
  }
  const std::vector<int16_t> judge = audio_fixture::ffmpeg_cli_decode(c.path);
  ASSERT_NEAR(static_cast<double>(judge.size()) / 2 / 44100, 1.5, 0.1) << "the decoder's own reading";
  ReservoirDrain drain(reservoir_, 4096, 1ms);
  StopWhen watchdog(stop_, nullptr, 20s);
  run_bounded_file_queue_pump(c.path, reservoir_, control_, 352, 2816, stop_, 0, &position_, false);
  ASSERT_TRUE(duv_test::wait_until([&] { return drain.frames() == judge.size() / 2; }, 5s)) << drain.frames();
  drain.stop();
  EXPECT_FALSE(watchdog.timed_out());
  EXPECT_EQ(drain.samples(), judge);
  EXPECT_EQ(position_.frame.load(), judge.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Files, FileQueuePumpUnknownLength,
    testing::Values(UnknownLengthFile{"FragmentedM4b", "book.m4b",
                                      {"-c:a", "aac", "-movflags", "frag_keyframe+empty_moov", "-f", "mp4"}, false},
                    UnknownLengthFile{"RiffSizes0", "piped.wav", {"-c:a", "pcm_s16le", "-f", "wav"}, true}),
    [](const testing::TestParamInfo<UnknownLengthFile>& info) { return std::string(info.param.name); });

TEST_F(FileQueuePumpConcurrency, AFileNeitherBackEndOpensEndsAtOnce) {
  audio_fixture::write_bytes("noise.mp3", std::vector<uint8_t>(4096, 0x5a));
  std::filesystem::create_directory("empty_bin");
  duv_test::ScopedEnv path("PATH", (dir_.path() / "empty_bin").c_str());
  StopWhen watchdog(stop_, nullptr, 10s);
  run_bounded_file_queue_pump("noise.mp3", reservoir_, control_, 352, 88352, stop_, 0, &position_, true);
  EXPECT_FALSE(watchdog.timed_out());
  EXPECT_TRUE(reservoir_.producer_done.load());
  EXPECT_EQ(log_.texts_with("WIP016G_SAFE_FILE_QUEUE_PRODUCER_ABORT").at(0),
            "WIP016G_SAFE_FILE_QUEUE_PRODUCER_ABORT: decoder_open_failed no_legacy_full_decode_fallback=true");
  const std::string summary = log_.texts_with("WIP016G_SAFE_FILE_STOPPED").at(0);
  EXPECT_NE(summary.find(" remaining_private_queue_frames=0 producer_open_failed=true "), std::string::npos) << summary;
}

// A "key=<number>" field of a log line; 0 when it is missing.
uint64_t file_pump_line_field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + key.size() + 2, nullptr, 10);
}

// Drained at the bridge's pace, the reservoir and the private queue stay full.
// The pump then sleeps until the drain has made room for about 20 ms of audio,
// and the decoder thread until a whole read fits, so a file session wakes a
// few dozen times a second for its source (a 2 ms sleep while full woke the
// pump 500 times a second, and every small take woke the decoder for a small
// read). A starved host only lowers these counts.
TEST_F(FileQueuePumpConcurrency, AFullReservoirAndQueueCostAFewWakeUpsASecond) {
  ASSERT_TRUE(audio_fixture::make_tone_file("tone.flac", 20.0, 44100, 2, {"-c:a", "flac"}));
  duv_test::ScopedEnv soft_max("DUVURAV_WIP016G_RESERVOIR_SOFT_MAX_FRAMES", "8820");
  duv_test::ScopedEnv queue_target("DUVURAV_WIP016G_SOURCE_QUEUE_TARGET_FRAMES", "22050");
  ReservoirDrain drain(reservoir_, 352, 7982us, UINT64_MAX, false);
  StopWhen stopper(stop_, [&] { return drain.frames() >= 3 * 44100; }, 30s);
  run_bounded_file_queue_pump("tone.flac", reservoir_, control_, 352, 88352, stop_, 0, &position_, false);
  drain.stop();
  ASSERT_FALSE(stopper.timed_out());
  // The n-th one-second line comes n seconds or more after the start.
  const auto seconds = log_.texts_with("WIP016G_FILE_GAP_FORENSICS_1S");
  ASSERT_GE(seconds.size(), 2u);
  const uint64_t pump_sleeps = file_pump_line_field(seconds.back(), "reservoir_backpressure_sleeps");
  EXPECT_GT(pump_sleeps, 0u) << "the reservoir was never full";
  EXPECT_LE(pump_sleeps, 60 * seconds.size()) << seconds.back() << "\n" << duv_test::host_load_text();
  // Past the first fill every read is a whole producer read (5632 frames).
  const std::string summary = log_.texts_with("WIP016G_SAFE_FILE_STOPPED").at(0);
  const uint64_t reads = file_pump_line_field(summary, "producer_blocks");
  const uint64_t decoded = file_pump_line_field(summary, "decoded_frame_pos");
  ASSERT_GT(reads, 0u) << summary;
  EXPECT_GE(decoded / reads, 4096u) << summary;
}

// A reservoir nobody drains: the consumer stops at the soft maximum, the
// producer at its ceiling, and neither drops a sample; settings of 0 are
// floored instead of stalling, and a stop ends both threads and the child.
TEST_F(FileQueuePumpConcurrency, FullReservoirHoldsBothSidesAndZeroSettingsDoNotStall) {
  ASSERT_TRUE(audio_fixture::make_tone_file("tone.flac", 10.0, 44100, 2, {"-c:a", "flac"}));
  duv_test::ScopedEnv force("DUVURAV_WIP016E_FORCE_FFMPEG_PIPE", "on");
  duv_test::ScopedEnv queue_max("DUVURAV_WIP016G_SOURCE_QUEUE_MAX_FRAMES", "0");
  duv_test::ScopedEnv soft_max("DUVURAV_WIP016G_RESERVOIR_SOFT_MAX_FRAMES", "0");
  StopWhen stopper(
      stop_, [&] { return reservoir_adaptive_frames(reservoir_) >= 352 && position_.frame.load() >= 352; }, 10s);
  run_bounded_file_queue_pump("tone.flac", reservoir_, control_, 352, 88352, stop_, 0, &position_, false);
  EXPECT_FALSE(stopper.timed_out());
  EXPECT_EQ(log_.texts_with("WIP016G_FILE_QUEUE_SETTING_FLOORED").size(), 2u);
  const std::string summary = log_.texts_with("WIP016G_SAFE_FILE_STOPPED").at(0);
  // What was decoded is either in the reservoir or was still queued.
  const uint64_t in_reservoir = reservoir_adaptive_frames(reservoir_) + reservoir_core_frames(reservoir_);
  EXPECT_EQ(in_reservoir, position_.frame.load());
  EXPECT_NE(summary.find(" consumed_frame_pos=" + std::to_string(position_.frame.load()) + " "), std::string::npos) << summary;
  EXPECT_EQ(audio_fixture::zombie_children(), 0);
}

}  // namespace
