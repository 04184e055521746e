// Paths a user may pick that hold no playable audio: a named pipe, a
// directory, an empty or undecodable file, a file deleted while it loops, a
// name with control bytes. Every route refuses or fails with a line and ends
// by itself; none blocks, loops on silence or calls the end natural.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "core/log.h"
#include "pipeline/playback_control.h"
#include "pipeline/source_reservoir.h"
#include "platform/media_reader.h"
#include "support/audio_file_fixture.h"
#include "sources/file_block_reader.h"
#include "sources/file_predecode.h"
#include "sources/file_queue_pump.h"
#include "support/pump_watchdog.h"
#include "support/reservoir_drain.h"
#include "support/runtime_log_capture.h"
#include "sources/wav_pcm16_reader.h"
#include "sources/whole_file_decode.h"

namespace {

using namespace std::chrono_literals;

class HostileFilePaths : public testing::Test {
 protected:
  HostileFilePaths() { init_source_reservoir(reservoir_); }

  // Runs the pump on path until it ends by itself (true) or the watchdog stops it.
  bool pump_ends_by_itself(const std::string& path, bool loop) {
    stop_ = false;
    init_source_reservoir(reservoir_);
    ReservoirDrain drain(reservoir_, 4096, 1ms);
    StopWhen watchdog(stop_, nullptr, 20s);
    run_bounded_file_queue_pump(path, reservoir_, control_, 352, 88352, stop_, 0, nullptr, loop);
    return !watchdog.timed_out() && reservoir_.producer_done.load();
  }

  duv_test::ScopedTempCwd dir_;
  duv_test::RuntimeLogCapture log_;
  SourceReservoir reservoir_;
  PlaybackControl control_{1.0f, 352, 2816};
  std::atomic<bool> stop_{false};
};

// Runs call on its own thread; when it is still blocked after the deadline,
// a writer opens and closes the pipe so it can return, and the answer is false.
bool returns_without_a_writer(const std::string& fifo, const std::function<void()>& call) {
  std::future<void> done = std::async(std::launch::async, call);
  if (done.wait_for(10s) == std::future_status::ready) return true;
  for (;;) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    if (done.wait_for(100ms) == std::future_status::ready) return false;
  }
}

TEST_F(HostileFilePaths, ANamedPipeIsRefusedOnEveryRouteBeforeAnythingOpensIt) {
  ASSERT_EQ(mkfifo("pipe.flac", 0600), 0);
  struct Route {
    const char* name;
    std::function<std::string()> run;  // the lines or error text the route gave
  };
  using Opener = bool (*)(FileBlockReader&, const std::string&, uint64_t, std::string&);
  const auto block_reader = [](Opener open, bool force_pipe) {
    return [open, force_pipe] {
      duv_test::ScopedEnv force("DUVURAV_WIP016E_FORCE_FFMPEG_PIPE", force_pipe ? "on" : nullptr);
      FileBlockReader reader;
      std::string text;
      EXPECT_FALSE(open(reader, "pipe.flac", 0, text));
      return text;
    };
  };
  const std::vector<Route> routes = {
      {"block_reader_in_process", block_reader(open_file_block_reader, false)},
      {"block_reader_ffmpeg_pipe", block_reader(open_file_block_reader, true)},
      {"ffmpeg_pipe_alone", block_reader(open_ffmpeg_block_pipe, false)},
      {"in_process_reader_alone", block_reader(open_media_foundation_reader, false)},
      {"media_reader",
       [] {
         const MediaOpenOutcome opened = open_media_reader("pipe.flac");
         EXPECT_FALSE(opened.reader);
         return std::string("path is not a regular file");
       }},
      {"wav_reader", [] { return read_wav_pcm16_file("pipe.flac", 1 << 20).error; }},
      {"whole_file_ffmpeg",
       [] {
         std::vector<int16_t> samples;
         std::string text;
         EXPECT_EQ(ffmpeg_decode_to_pcm16("pipe.flac", 44100, samples, text), FfmpegDecodeResult::Failed);
         return text;
       }},
      {"whole_file_preflight",
       [] {
         std::string text;
         EXPECT_TRUE(audio_preflight_decode("pipe.flac", text).samples.empty());
         return text;
       }},
      {"predecode",
       [] {
         EXPECT_EQ(predecode_audio_file_before_setup("pipe.flac", 0).pcm, nullptr);
         return std::string("path is not a regular file");
       }},
  };
  for (const Route& route : routes) {
    std::string said;
    EXPECT_TRUE(returns_without_a_writer("pipe.flac", [&] { said = route.run(); })) << route.name << " blocked";
    EXPECT_NE(said.find("path is not a regular file"), std::string::npos) << route.name << ": " << said;
  }
  EXPECT_TRUE(returns_without_a_writer("pipe.flac", [&] { EXPECT_TRUE(pump_ends_by_itself("pipe.flac", true)); }));
  EXPECT_EQ(audio_fixture::zombie_children(), 0);
}

// A directory, an empty file and bytes no decoder takes, on both back ends,
// once and looping: a plain line says what is wrong and the end is a failure.
TEST_F(HostileFilePaths, NoAudioInTheFileEndsThePumpWithAFailureLine) {
  std::filesystem::create_directory("folder.flac");
  audio_fixture::write_bytes("empty.flac", {});
  audio_fixture::write_bytes("noise.mp3", std::vector<uint8_t>(4096, 0x5a));
  struct Case {
    const char* path;
    const char* line;  // the line that says what is wrong
  };
  const std::vector<Case> cases = {
      {"folder.flac", "WIP016E_AUDIO_FILE_REFUSED: path=folder.flac reason=\"path is not a regular file\""},
      {"empty.flac", "WIP016E_AUDIO_FILE_REFUSED: path=empty.flac reason=\"empty audio file\""},
      {"noise.mp3", "WIP016G_SAFE_FILE_NO_AUDIO_DECODED: decoder=ffmpeg_s16le_pipe_block_reader path=noise.mp3 pass=1 "
                    "decoder_failed=true action=end_as_failure"},
  };
  for (const Case& c : cases) {
    for (const bool pipe : {false, true}) {
      for (const bool loop : {false, true}) {
        const std::string label = std::string(c.path) + (pipe ? " pipe" : " in-process") + (loop ? " loop" : "");
        duv_test::ScopedEnv force("DUVURAV_WIP016E_FORCE_FFMPEG_PIPE", pipe ? "on" : nullptr);
        std::filesystem::remove(kRuntimeDiagLogName);
        ASSERT_TRUE(pump_ends_by_itself(c.path, loop)) << label;
        EXPECT_EQ(log_.texts_with(c.line).size(), 1u) << label;
        EXPECT_TRUE(log_.texts_with("WIP016G_SAFE_FILE_NATURAL_EOF").empty()) << label;
        EXPECT_EQ(log_.texts_with("RC3A_AUDIO_FILE_LOOP_EPOCH").size(), 0u) << label;
        const bool opened = log_.texts_with("WIP016E_AUDIO_FILE_REFUSED").empty();
        EXPECT_EQ(log_.texts_with(opened ? "WIP016G_SAFE_FILE_DECODE_FAILED: decoded_frame_pos=0 "
                                         : "WIP016G_SAFE_FILE_QUEUE_PRODUCER_ABORT: decoder_open_failed")
                      .size(),
                  1u)
            << label;
        if (opened && loop) {
          EXPECT_EQ(log_.texts_with("RC3A_AUDIO_FILE_LOOP_REOPEN_FAIL: loop_index=1 logical_decoded_frame=0 failures=1 "
                                    "reason=pass_produced_no_frames action=fail_closed_no_silent_gap")
                        .size(),
                    1u)
              << label;
        }
      }
    }
  }
  EXPECT_EQ(audio_fixture::zombie_children(), 0);
}

// A looping file deleted while it plays: the pass under way ends, the next
// open fails, and the pump ends as a failure instead of looping on silence.
TEST_F(HostileFilePaths, ALoopingFileDeletedWhilePlayingEndsAsAFailure) {
  for (const bool pipe : {false, true}) {
    ASSERT_TRUE(audio_fixture::make_tone_file("short.flac", 0.5, 44100, 2, {"-c:a", "flac"}));
    duv_test::ScopedEnv force("DUVURAV_WIP016E_FORCE_FFMPEG_PIPE", pipe ? "on" : nullptr);
    std::filesystem::remove(kRuntimeDiagLogName);
    std::atomic<bool> deleted{false};
    std::thread remover([&] {
      if (duv_test::wait_until([&] { return !log_.texts_with("RC3A_AUDIO_FILE_LOOP_EPOCH").empty(); }, 15s)) {
        std::filesystem::remove("short.flac");
        deleted = true;
      }
    });
    const bool ended = pump_ends_by_itself("short.flac", true);
    remover.join();
    ASSERT_TRUE(deleted) << (pipe ? "pipe" : "in-process");
    EXPECT_TRUE(ended) << (pipe ? "pipe" : "in-process");
    // The next open is refused, or (the child opening late) that pass gives nothing.
    EXPECT_EQ(log_.texts_with("RC3A_AUDIO_FILE_LOOP_REOPEN_FAIL").size(), 1u);
    EXPECT_EQ(log_.texts_with("WIP016G_SAFE_FILE_DECODE_FAILED: ").size(), 1u);
    EXPECT_TRUE(log_.texts_with("WIP016G_SAFE_FILE_NATURAL_EOF").empty());
  }
}

// A decoder that fails part way through: what it gave plays, and the end is
// told as a failure, never as the file's natural end.
TEST_F(HostileFilePaths, AChildThatFailsMidFileEndsAsAFailure) {
  audio_fixture::write_bytes("song.flac", std::vector<uint8_t>(4096, 1));
  const audio_fixture::ScopedFakeFfmpeg failing_decoder("/usr/bin/head -c 70560 /dev/zero\nexit 3");
  duv_test::ScopedEnv force("DUVURAV_WIP016E_FORCE_FFMPEG_PIPE", "on");
  ASSERT_TRUE(pump_ends_by_itself("song.flac", false));
  EXPECT_EQ(log_.texts_with("WIP016E_FFMPEG_BLOCK_PIPE_FAIL: exit_status=3 action=end_stream_as_failure").size(), 1u);
  EXPECT_EQ(log_.texts_with("WIP016G_SAFE_FILE_DECODE_FAILED: decoded_frame_pos=17640 ").size(), 1u);
  EXPECT_TRUE(log_.texts_with("WIP016G_SAFE_FILE_NATURAL_EOF").empty());
  EXPECT_EQ(audio_fixture::zombie_children(), 0);
}

// A name holding a line break cannot start a line of its own in the log.
TEST_F(HostileFilePaths, ControlBytesInANameAreEscapedInTheLines) {
  const std::string name = "tone\nduVUrav FORGED_LINE: x=1\r.flac";
  ASSERT_TRUE(audio_fixture::make_tone_file("tone.flac", 0.25, 44100, 2, {"-c:a", "flac"}));
  std::filesystem::copy_file("tone.flac", name);
  ASSERT_TRUE(pump_ends_by_itself(name, false));
  EXPECT_NE(predecode_audio_file_before_setup(name, 0).pcm, nullptr);
  const std::string escaped = "tone\\x0aduVUrav FORGED_LINE: x=1\\x0d.flac";
  EXPECT_EQ(log_.texts_with("WIP016G_SAFE_FILE_QUEUE_PUMP_BEGIN: path=" + escaped + " ").size(), 1u);
  EXPECT_EQ(log_.texts_with("path=" + escaped + " resume_frame=0").size(), 1u);
  const std::string text = duv_test::read_file_text(kRuntimeDiagLogName);
  EXPECT_EQ(text.find("\nduVUrav FORGED_LINE"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

}  // namespace
