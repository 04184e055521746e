// Audio files whose name or headers once sent the worker the long way round,
// played through whole worker runs against the receiver emulator: a WAV whose
// format chunk hides behind ten million empty chunks, also with the opt-in
// decode before SETUP, and an RF64 file behind two million (a Stop one second
// in must end the run at once, not after the header walk, a probe of the file
// or its decode), and hour-long files in
// containers whose extension names no compressed format (.m4b, .mka), which
// must start as soon as the same bytes named .m4a do, without the whole-file
// decode of half an hour that the worker then threw away. Each real-clock
// figure is judged against a baseline measured in the same run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/audio_file_fixture.h"
#include "support/host_stall_witness.h"
#include "support/runtime_log_capture.h"
#include "support/starvation_report.h"
#include "support/temp_dir_log_capture.h"
#include "supervised_session.h"
#include "support/worker_emulator_support.h"

using namespace std::chrono_literals;

namespace {

void put_le32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void put_le64(std::string& out, uint64_t value) {
  put_le32(out, static_cast<uint32_t>(value));
  put_le32(out, static_cast<uint32_t>(value >> 32));
}

enum class Container { Riff, Rf64 };

// A 44.1 kHz stereo PCM16 WAV of two seconds of silence whose "fmt " chunk
// comes after `empty_chunks` chunks of size 0: valid RIFF, 84 MB for ten
// million. An RF64 file keeps its sizes in its "ds64" chunk, first of all.
bool write_flooded_wav(const std::filesystem::path& path, uint32_t empty_chunks, Container container = Container::Riff) {
  constexpr uint32_t kDataBytes = 2 * 176400;
  const uint64_t riff_bytes = 4 + 8ull * empty_chunks + 24 + 8 + kDataBytes;
  std::ofstream out(path, std::ios::binary);
  std::string head;
  if (container == Container::Rf64) {
    head = "RF64";
    put_le32(head, 0xffffffff);
    head += "WAVEds64";
    put_le32(head, 28);
    put_le64(head, riff_bytes + 36);
    put_le64(head, kDataBytes);
    put_le64(head, kDataBytes / 4);
    put_le32(head, 0);
  } else {
    head = "RIFF";
    put_le32(head, static_cast<uint32_t>(riff_bytes));
    head += "WAVE";
  }
  out << head;
  const std::string flood = [] {
    std::string chunk("JUNK\0\0\0\0", 8), block;
    for (int i = 0; i < 65536; ++i) block += chunk;
    return block;
  }();
  for (uint32_t written = 0; written < empty_chunks; written += 65536) {
    out.write(flood.data(), static_cast<std::streamsize>(8 * std::min<uint32_t>(65536, empty_chunks - written)));
  }
  std::string tail = "fmt ";
  put_le32(tail, 16);
  tail += std::string("\x01\x00\x02\x00", 4);
  put_le32(tail, 44100);
  put_le32(tail, 176400);
  tail += std::string("\x04\x00\x10\x00", 4);
  tail += "data";
  put_le32(tail, container == Container::Rf64 ? 0xffffffff : kDataBytes);
  out << tail << std::string(kDataBytes, '\0');
  return static_cast<bool>(out);
}

// A span of the real clock: how long it took, and how much of it the whole
// host stalled (no thread of the program could run then).
struct TimedSpan {
  std::chrono::milliseconds took{};
  std::chrono::milliseconds stalled{};
  std::string stalls;  // host_stalls_text of the span

  // What the program itself took: a span is stretched by no more than the
  // host's stalls within it, and a baseline spared of its own.
  [[nodiscard]] std::chrono::milliseconds own() const { return took - stalled; }
};

TimedSpan timed_span(int64_t from_ns, int64_t to_ns) {
  const auto ms = [](int64_t ns) { return std::chrono::milliseconds(ns / 1'000'000); };
  return {ms(to_ns - from_ns), ms(duv_test::host_stalled_ns(from_ns, to_ns)),
          duv_test::host_stalls_text(from_ns, to_ns)};
}

std::string span_text(const char* what, const TimedSpan& span) {
  return std::string(what) + " " + std::to_string(span.took.count()) + " ms (" + span.stalls + ")";
}

// Plays the file, waits as `before_stop` says, stops it as the Stop button
// does, and returns how long the worker took to end after the stop.
TimedSpan play_then_stop(const std::filesystem::path& file, uint64_t session_id,
                         const std::function<void()>& before_stop) {
  ReceiverEmulator emulator;
  EXPECT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::AudioFile, file.string());
  playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), session_id);
  before_stop();
  const int64_t stopped = duv_test::host_stall_clock_ns();
  request_stop(StopSource::UserButton, "test_user_stop");
  EXPECT_TRUE(worker.finish(120s)) << file << ": the worker outlived the watchdog";
  const TimedSpan span = timed_span(stopped, duv_test::host_stall_clock_ns());
  playback_test::write_play_settings(SourceKind::TestTone);
  return span;
}

TimedSpan stop_one_second_in(const std::filesystem::path& file, uint64_t session_id) {
  return play_then_stop(file, session_id, [] { std::this_thread::sleep_for(1s); });
}

TEST(PlaybackWorkerFileRoute, AStopEndsAWavWhoseFormatHidesBehindAFloodOfChunksAsSoonAsAPlainWav) {
  const duv_test::ScopedTempCwd dir;
  ASSERT_TRUE(playback_test::write_sine_wav(dir.path() / "plain.wav", 40));
  ASSERT_TRUE(write_flooded_wav(dir.path() / "flooded.wav", 10485760));
  ASSERT_TRUE(write_flooded_wav(dir.path() / "flooded_rf64.wav", 2097152, Container::Rf64));
  const auto plain = stop_one_second_in(dir.path() / "plain.wav", 1691);
  const auto flooded = stop_one_second_in(dir.path() / "flooded.wav", 1692);
  const auto rf64 = stop_one_second_in(dir.path() / "flooded_rf64.wav", 1693);
  const auto predecoded = [&] {
    const duv_test::ScopedEnv predecode("DUVURAV_WIP016E_ENABLE_LEGACY_FILE_PREDECODE_BEFORE_RECORD", "1");
    return stop_one_second_in(dir.path() / "flooded.wav", 1694);
  }();
  std::printf("[ measured ] stop 1 s into a plain WAV: %lld ms; into the flooded WAV: %lld ms (decoded before "
              "SETUP: %lld ms); into the flooded RF64: %lld ms\n",
              static_cast<long long>(plain.took.count()), static_cast<long long>(flooded.took.count()),
              static_cast<long long>(predecoded.took.count()), static_cast<long long>(rf64.took.count()));
  const std::string baseline = "stop to worker end: " + span_text("plain", plain);
  EXPECT_LT(flooded.own(), plain.own() + 1000ms)
      << baseline << ", " << span_text("flooded", flooded) << "; " << duv_test::host_load_text();
  EXPECT_LT(rf64.own(), plain.own() + 1000ms)
      << baseline << ", " << span_text("flooded RF64", rf64) << "; " << duv_test::host_load_text();
  EXPECT_LT(predecoded.own(), plain.own() + 1000ms)
      << baseline << ", " << span_text("flooded and decoded before SETUP", predecoded) << "; "
      << duv_test::host_load_text();
  EXPECT_FALSE(g_state.playback_active.load());
  EXPECT_EQ(playback_test::control_session_leftovers(), "");
}

// Stops the file 300 ms after the block pump's decoder thread began to open it.
TimedSpan stop_during_pump_open(const std::filesystem::path& file, uint64_t session_id) {
  const duv_test::RuntimeLogCapture log;
  const std::string pump_started = "RC3A_AUDIO_FILE_LOOP_MMCSS: role=file_decoder";
  const size_t earlier_pumps = log.lines_with(pump_started).size();
  return play_then_stop(file, session_id, [&] {
    EXPECT_TRUE(duv_test::wait_until([&] { return log.lines_with(pump_started).size() > earlier_pumps; }, 60s))
        << file << ": the pump never started";
    std::this_thread::sleep_for(300ms);
  });
}

// The same flood under a name the block pump plays (.flac): the pump's
// in-process decoder reads the headers for most of a minute, and a Stop while
// it still reads them must end the run as soon as it ends one whose decoder
// opened at once.
TEST(PlaybackWorkerFileRoute, AStopEndsTheBlockPumpWhileItsDecoderStillReadsAFloodOfChunks) {
  const duv_test::ScopedTempCwd dir;
  // A plain WAV under the same name as the flood, so that both take the same route.
  ASSERT_TRUE(audio_fixture::make_tone_file(dir.path() / "plain.flac", 20.0, 44100, 2,
                                            {"-c:a", "pcm_s16le", "-f", "wav"}));
  ASSERT_TRUE(write_flooded_wav(dir.path() / "flooded.flac", 10485760));
  const auto plain = stop_during_pump_open(dir.path() / "plain.flac", 1695);
  const auto flooded = stop_during_pump_open(dir.path() / "flooded.flac", 1696);
  std::printf("[ measured ] stop in the block pump's first 300 ms to worker end: plain %lld ms, flooded %lld ms\n",
              static_cast<long long>(plain.took.count()), static_cast<long long>(flooded.took.count()));
  EXPECT_LT(flooded.own(), plain.own() + 1000ms) << "stop to worker end: " << span_text("plain", plain) << ", "
                                                 << span_text("flooded", flooded) << "; "
                                                 << duv_test::host_load_text();
  EXPECT_FALSE(g_state.playback_active.load());
}

// Play to the first RTP packet in milliseconds (the emulator's kernel stamp),
// -1 when none came; with the lines the run logged that tell its route.
struct FileStart {
  double first_rtp_ms = -1.0;
  double stalled_ms = 0.0;  // what the host stalled of it
  std::string stalls;
  size_t block_pump_routes = 0;
  size_t whole_file_decodes = 0;
  std::string load;
};

FileStart play_to_first_rtp(const std::filesystem::path& file, uint64_t session_id) {
  const duv_test::TempDirLogCapture log;
  ReceiverEmulator emulator;
  EXPECT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::AudioFile, file.string());
  const int64_t play_ns = duv_test::host_stall_clock_ns();
  FileStart start;
  {
    playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), session_id);
    const auto rtp = playback_test::wait_for_events(emulator, {"\"event\": \"rtp\""}, 1, 60000ms);
    start.load = duv_test::host_load_text();
    if (!rtp.empty()) {
      const int64_t first_rtp_ns = playback_test::json_number(rtp.front(), "arrival_ns");
      start.first_rtp_ms = static_cast<double>(first_rtp_ns - play_ns) / 1e6;
      start.stalled_ms = static_cast<double>(duv_test::host_stalled_ns(play_ns, first_rtp_ns)) / 1e6;
      start.stalls = duv_test::host_stalls_text(play_ns, first_rtp_ns);
    }
    request_stop(StopSource::UserButton, "test_user_stop");
    EXPECT_TRUE(worker.finish(60s));
  }
  playback_test::write_play_settings(SourceKind::TestTone);
  start.block_pump_routes = log.lines_with("RC3A_AUDIO_FILE_LOOP_ROUTE: block_reader=true").size();
  start.whole_file_decodes = log.lines_with("Decoded audio with FFmpeg").size() +
                             log.lines_with("Audio preflight refused").size();
  return start;
}

// One hour of AAC, made cheaply: four seconds encoded once, then copied packet
// by packet into each container. Made once for the suite, in its own folder.
class HourLongFiles : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::filesystem::temp_directory_path() / ("duv_hour_long_files_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    const std::string seed = (folder_ / "seed.m4a").string();
    if (!audio_fixture::make_tone_file(seed, 4.0, 44100, 2, {"-c:a", "aac", "-b:a", "32k"})) return;
    for (const char* name : {"book.m4a", "book.mka"}) {
      const auto made = duv_test::run_child({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                                             "-stream_loop", "-1", "-i", seed, "-c", "copy", "-t", "3600",
                                             (folder_ / name).string()},
                                            std::chrono::seconds(300));
      if (made.exit_code != 0) return;
    }
    // The audiobook is the same bytes under the name audiobooks carry.
    std::filesystem::copy_file(folder_ / "book.m4a", folder_ / "book.m4b");
    made_ = true;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  static inline std::filesystem::path folder_;
  static inline bool made_ = false;
};

TEST_F(HourLongFiles, AnHourLongM4bOrMkaStartsAsSoonAsTheSameAudioNamedM4aAndIsNeverDecodedWhole) {
  ASSERT_TRUE(made_) << "the ffmpeg program could not make the hour-long files";
  const FileStart baseline = play_to_first_rtp(folder_ / "book.m4a", 1693);
  ASSERT_GT(baseline.first_rtp_ms, 0.0) << baseline.load;
  uint64_t session_id = 1694;
  for (const char* name : {"book.m4b", "book.mka"}) {
    const FileStart start = play_to_first_rtp(folder_ / name, session_id++);
    std::printf("[ measured ] Play to first RTP: %s %.1f ms, the same audio named .m4a %.1f ms\n", name,
                start.first_rtp_ms, baseline.first_rtp_ms);
    EXPECT_GT(start.first_rtp_ms, 0.0) << name;
    // 300 ms over the baseline on a quiet host; a starved one spreads single
    // starts by about as much as the start itself, still far below the whole-
    // file decode (seconds) that this guards against. Either start is spared
    // what the whole host stalled of it.
    const double baseline_own = baseline.first_rtp_ms - baseline.stalled_ms;
    EXPECT_LT(start.first_rtp_ms - start.stalled_ms, baseline_own + std::max(300.0, baseline_own))
        << name << ": Play to first RTP " << start.first_rtp_ms << " ms (" << start.stalls << ") against "
        << baseline.first_rtp_ms << " ms for .m4a (" << baseline.stalls << "); " << start.load;
    // The bounded pump plays it from the start: no decode of the whole file is
    // ever held (half an hour, 318 MB, before it was found too long).
    EXPECT_EQ(start.block_pump_routes, 1u) << name;
    EXPECT_EQ(start.whole_file_decodes, 0u) << name;
  }
}

}  // namespace
