// A user's Stop of a buffered (type 103) file session against the receiver
// emulator: what the worker still holds (seconds of the file in its FIFO) is
// discarded, so the receiver stops hearing the file and gets TEARDOWN within
// two seconds of the Stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "support/temp_dir_log_capture.h"
#include "supervised_session.h"
#include "support/worker_emulator_support.h"
#include "support/starvation_report.h"

using namespace std::chrono_literals;

namespace {

TEST(PlaybackWorkerConcurrency, AUserStopOfABufferedSessionDiscardsWhatIsQueuedAndTearsDownWithinTwoSeconds) {
  const duv_test::ScopedTempCwd dir;
  const duv_test::TempDirLogCapture log;  // the runtime log, in a working directory of its own
  const std::filesystem::path file = dir.path() / "long.wav";
  ASSERT_TRUE(playback_test::write_sine_wav(file, 40));
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::AudioFile, file.string(), false, 103);
  playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1626);
  // Four seconds of audio heard: by then the worker holds many more of the file.
  ASSERT_GE(playback_test::wait_rtp_count(emulator, 500, 40s), 500u) << duv_test::host_load_text();
  const int64_t stop_ns = playback_test::monotonic_now_ns();
  request_stop(StopSource::UserButton, "test_user_stop");
  ASSERT_TRUE(worker.finish(40s)) << duv_test::host_load_text();
  playback_test::write_play_settings(SourceKind::TestTone);  // back to realtime for the tests that follow

  const auto teardown = emulator.wait_events({"\"event\": \"teardown\""});
  ASSERT_EQ(teardown.size(), 1u);
  const int64_t stop_to_teardown_ms = (playback_test::json_number(teardown[0], "arrival_ns") - stop_ns) / 1000000;
  EXPECT_LT(stop_to_teardown_ms, 2000) << duv_test::host_load_text();
  // The receiver hears nothing more after TEARDOWN, and the last audio within
  // the close delay after Stop: played out, the FIFO would keep it busy for
  // many seconds more.
  int64_t last_rtp_ns = 0;
  for (const std::string& rtp : emulator.events({"\"event\": \"rtp\""})) {
    last_rtp_ns = std::max(last_rtp_ns, playback_test::json_number(rtp, "arrival_ns"));
  }
  EXPECT_LT(last_rtp_ns, playback_test::json_number(teardown[0], "arrival_ns"));
  const int64_t stop_to_last_audio_ms = (last_rtp_ns - stop_ns) / 1000000;
  EXPECT_LT(stop_to_last_audio_ms, 2000) << duv_test::host_load_text();
  // The session's final line counts the blocks the lane dropped (none here).
  const auto final_lines = log.lines_with("SESSION_FINAL: ");
  ASSERT_EQ(final_lines.size(), 1u);
  EXPECT_NE(final_lines[0].find(" alac_dropped_blocks=0"), std::string::npos) << final_lines[0];
  RecordProperty("stop_to_teardown_ms", std::to_string(stop_to_teardown_ms));
  std::cout << "stop_to_teardown_ms=" << stop_to_teardown_ms << " stop_to_last_audio_ms=" << stop_to_last_audio_ms
            << "\n";
}

}  // namespace
