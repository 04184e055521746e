// The whole-file decode started ahead on its own thread: the taker gets what
// the program decoded with its line, a decode handed in is taken as it is,
// and an owner that leaves early ends a decode that would not end by itself.
#include "sources/file_decode_ahead.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "support/audio_file_fixture.h"
#include "support/starvation_report.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

const std::atomic<bool> no_stop{false};

// A child of this process that runs the program of that name.
bool child_running(const std::string& name) {
  const std::string self = std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == self && state != "Z" && text.substr(open + 1, close - open - 1) == name) return true;
  }
  return false;
}

TEST(FileDecodeAheadConcurrency, TheTakerGetsTheProgramsDecodeOfTheWholeFileWithItsLine) {
  const duv_test::ScopedTempCwd dir;
  ASSERT_TRUE(audio_fixture::make_tone_file("tone.flac", 2.0, 44100, 2, {"-c:a", "flac"}));
  const std::vector<int16_t> reference = audio_fixture::ffmpeg_cli_decode("tone.flac");
  ASSERT_EQ(reference.size(), 2u * 88200u);
  FileDecodeAhead ahead;
  start_file_decode_ahead(ahead, "tone.flac");
  EXPECT_TRUE(file_decode_ahead_pending(ahead));
  std::string log;
  const PreflightDecode decoded = decode_whole_file("tone.flac", &ahead, no_stop, log);
  EXPECT_TRUE(decoded.samples == reference);
  EXPECT_EQ(log, "Decoded audio with FFmpeg to 44.1 kHz stereo PCM16: frames=88200\n");
  // Taken once: a later session decodes the file again on its own thread.
  EXPECT_FALSE(file_decode_ahead_pending(ahead));
  log.clear();
  EXPECT_TRUE(decode_whole_file("tone.flac", &ahead, no_stop, log).samples == reference);
  EXPECT_EQ(log, "Decoded audio with FFmpeg to 44.1 kHz stereo PCM16: frames=88200\n");
}

TEST(FileDecodeAhead, ADecodeHandedInIsTakenAsItIsWithoutDecodingAgain) {
  const duv_test::ScopedTempCwd dir;
  FileDecodeAhead ahead;
  hand_in_decoded_file(ahead, {1, 2, 3, 4});
  std::string log;
  // The path names nothing: only the handed-in samples can come back.
  const PreflightDecode decoded = decode_whole_file("missing.wav", &ahead, no_stop, log);
  EXPECT_EQ(decoded.samples, (std::vector<int16_t>{1, 2, 3, 4}));
  EXPECT_EQ(log, "");
}

// A program that writes a little audio every 10 ms and never ends: the
// decode ends only when its owner cancels it.
TEST(FileDecodeAheadConcurrency, AnOwnerThatLeavesEarlyEndsTheDecodeAndItsChild) {
  const duv_test::ScopedTempCwd dir;
  ASSERT_TRUE(audio_fixture::make_tone_file("tone.flac", 0.5, 44100, 2, {"-c:a", "flac"}));
  const audio_fixture::ScopedFakeFfmpeg endless_decoder(
      "while :; do /usr/bin/head -c 1764 /dev/zero; /bin/sleep 0.01; done");
  std::optional<FileDecodeAhead> ahead(std::in_place);
  start_file_decode_ahead(*ahead, "tone.flac");
  ASSERT_TRUE(duv_test::wait_until([] { return child_running("ffmpeg"); }, 10s));
  std::atomic<bool> gone{false};
  std::thread owner([&] {
    ahead.reset();
    gone.store(true);
  });
  if (!duv_test::wait_until([&] { return gone.load(); }, 10s)) {
    std::fprintf(stderr, "the decode ahead did not end when its owner left\n");
    std::abort();  // the owner would never return: end the run rather than hang it
  }
  owner.join();
  EXPECT_FALSE(child_running("ffmpeg"));
  EXPECT_EQ(audio_fixture::zombie_children(), 0);
}

// A program that writes nothing for minutes, as the real one does while it
// walks a file's flood of header chunks: a stop of the session that waits for
// the decode cancels it, ends the child and hands back nothing, at once.
TEST(FileDecodeAheadConcurrency, AStopEndsTheWaitForADecoderThatWritesNothing) {
  const duv_test::ScopedTempCwd dir;
  ASSERT_TRUE(audio_fixture::make_tone_file("tone.flac", 0.5, 44100, 2, {"-c:a", "flac"}));
  const audio_fixture::ScopedFakeFfmpeg silent_decoder("exec /bin/sleep 600");
  FileDecodeAhead ahead;
  start_file_decode_ahead(ahead, "tone.flac");
  ASSERT_TRUE(duv_test::wait_until([] { return child_running("sleep"); }, 10s));
  std::atomic<bool> stop{false};
  std::atomic<bool> taken{false};
  std::string log;
  PreflightDecode decoded;
  std::thread taker([&] {
    decoded = decode_whole_file("tone.flac", &ahead, stop, log);
    taken.store(true);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(taken.load()) << "the taker waits for the decode";
  const auto stopped = std::chrono::steady_clock::now();
  stop.store(true);
  if (!duv_test::wait_until([&] { return taken.load(); }, 10s)) {
    std::fprintf(stderr, "the stop did not end the wait for a silent decoder\n");
    std::abort();  // the taker would never return: end the run rather than hang it
  }
  const auto took = std::chrono::steady_clock::now() - stopped;
  taker.join();
  EXPECT_LT(took, 1s) << duv_test::host_load_text();
  EXPECT_TRUE(decoded.samples.empty());
  EXPECT_EQ(log, "");
  EXPECT_FALSE(child_running("sleep"));
  EXPECT_EQ(audio_fixture::zombie_children(), 0);
}

}  // namespace
