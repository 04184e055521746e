// A user's Stop of a realtime (type 96) file session against the receiver
// emulator: the audio the stream still holds (the packets queued for the
// sender, the live cache behind them) is discarded at the Stop, so the
// receiver hears the last of the file within 100 ms of it, by the emulator's
// own arrival stamps, rather than once the session has wound down and the
// cache has played out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "support/temp_dir_log_capture.h"
#include "supervised_session.h"
#include "support/starvation_report.h"
#include "support/worker_emulator_support.h"

using namespace std::chrono_literals;

namespace {

TEST(PlaybackWorkerConcurrency, AUserStopOfARealtimeFileSessionEndsItsAudioWithin100Ms) {
  const duv_test::ScopedTempCwd dir;
  const duv_test::TempDirLogCapture log;  // the runtime log, in a working directory of its own
  const std::filesystem::path file = dir.path() / "long.wav";
  ASSERT_TRUE(playback_test::write_sine_wav(file, 30));
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::AudioFile, file.string(), false, 96);
  playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1627);
  ASSERT_GE(playback_test::wait_rtp_count(emulator, 300, 40s), 300u) << duv_test::host_load_text();
  const int64_t stop_ns = playback_test::monotonic_now_ns();
  request_stop(StopSource::UserButton, "test_user_stop");
  ASSERT_TRUE(worker.finish(40s)) << duv_test::host_load_text();
  playback_test::write_play_settings(SourceKind::TestTone);  // back to the default for the tests that follow

  int64_t last_rtp_ns = 0;
  for (const std::string& rtp : emulator.events({"\"event\": \"rtp\""})) {
    last_rtp_ns = std::max(last_rtp_ns, playback_test::json_number(rtp, "arrival_ns"));
  }
  const int64_t stop_to_last_audio_ms = (last_rtp_ns - stop_ns) / 1000000;
  EXPECT_LT(stop_to_last_audio_ms, 100) << duv_test::host_load_text();
  RecordProperty("stop_to_last_audio_ms", std::to_string(stop_to_last_audio_ms));
  std::cout << "[ measured ] type-96 file: Stop to last RTP " << stop_to_last_audio_ms << " ms\n";
}

}  // namespace
