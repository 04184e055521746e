// The telemetry file is judged by Python's json module: whatever bytes the log
// lines and paths hold, the file parses and carries them (invalid UTF-8 as
// U+FFFD). A failed write is reported as a failure, and a control session busy
// with a request does not hold the window.
#include "ui/telemetry_export.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "playback/app_state.h"
#include "support/test_support.h"
#include "ui_fixture.h"

namespace {

// Fills the shared log and paths in g_state, saves or captures telemetry, and judges the result
// from outside: a Python child parses the saved file, and the console store shows what was
// reported. No main window is built; the code under test is called directly. Tests write to
// g_state only under settings_mutex and release it before reading the console store, which locks
// it again.
class TelemetryExport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    clear_compacted_log(g_state.compacted_log);
    g_state.discovered_receivers.clear();
    g_state.audio_file_path.clear();
  }
  // The same reset runs after the test, so its odd bytes do not stay in g_state for the next one.
  void TearDown() override { SetUp(); }
  // Relative file names used by the tests land in this temporary directory.
  duv_test::ScopedTempCwd cwd_;
};

// Exit code 0 when every assertion holds; the failing one on standard error.
constexpr const char* kJudge = R"PY(
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    d = json.load(f)
assert list(d) == ["unix_ms", "build_id", "fix_id", "build_banner", "source_mode", "buffer_profile",
                   "airplay_audio_mode", "audio_path", "receiver_summary", "runtime_summary", "logs"], list(d)
assert isinstance(d["unix_ms"], int) and d["unix_ms"] > 1600000000000, d["unix_ms"]
assert d["build_id"] == d["fix_id"] == "duVUrav_RC3A_COUNTER_FORENSICS_AND_FILE_FSM_CLEANUP"
assert d["audio_path"] == "/music/Caf\u00e9\ufffd.flac", ascii(d["audio_path"])
assert d["receiver_summary"] == "", ascii(d["receiver_summary"])
assert d["airplay_audio_mode"] == "type96_realtime_audio", d["airplay_audio_mode"]
logs = d["logs"]
for want in ['quote " back \\ tab\tend\n', "cr line\n", "bell \x07 esc \x1b\n", "cut \ufffd\ufffd end\n"]:
    assert want in logs, ascii(want) + " not in " + ascii(logs)
assert "\r" not in logs
)PY";

TEST_F(TelemetryExport, FileWithControlBytesAndCutUtf8ParsesAsJson) {
  duv_test::ScopedEnv verbose("ZEVADEZ_GUI_VERBOSE_LOG", "1");  // the console keeps every line
  {
    // The lock ends with this block, since console_store_text below takes the same mutex and would
    // otherwise block on it.
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    // C3 A9 is a valid é and must survive; FF can never occur in UTF-8 and must become one U+FFFD.
    g_state.audio_file_path = "/music/Caf\xC3\xA9\xFF.flac";
    // Each line carries its own hazard: JSON's quote, backslash and tab, a carriage return that
    // must vanish, control characters that need escaping, and a character cut after two of its
    // three bytes, which the judge expects as two U+FFFD.
    for (const char* line : {"quote \" back \\ tab\tend", "cr line\r", "bell \x07 esc \x1b", "cut \xE2\x82 end"}) {
      append_compacted_log_line(g_state.compacted_log, line);
    }
  }
  ASSERT_TRUE(save_json_telemetry(kTelemetryJsonName));
  // With -c, Python passes the file name as sys.argv[1]. A parse error or a failed assertion ends
  // the child with a non-zero code and its traceback on standard error.
  const duv_test::ChildResult judged =
      duv_test::run_child({DUV_PYTHON, "-c", kJudge, kTelemetryJsonName}, std::chrono::seconds(30));
  EXPECT_EQ(judged.exit_code, 0) << judged.stderr_text;
  EXPECT_NE(duv_ui_test::console_store_text().find("Saved JSON telemetry: duVUrav_RC2final_telemetry.json"), std::string::npos);

  // Saving again replaces the file with a fresh, still valid one.
  ASSERT_TRUE(save_json_telemetry(kTelemetryJsonName));
  EXPECT_EQ(duv_test::run_child({DUV_PYTHON, "-c", kJudge, kTelemetryJsonName}, std::chrono::seconds(30)).exit_code,
            0);
}

TEST_F(TelemetryExport, FailedOpenOrWriteIsReportedNotSaved) {
  struct Case {
    const char* path;
    const char* why;
  };
  // The two paths fail at different stages: the missing directory stops the open, while /dev/full
  // opens normally and refuses the data with "No space left on device". Checking only the open
  // would miss the second.
  const Case cases[] = {{"missing-dir/telemetry.json", "No such file"}, {"/dev/full", "No space"}};
  for (const Case& c : cases) {
    EXPECT_FALSE(save_json_telemetry(c.path)) << c.path;
    const std::string logged = duv_ui_test::console_store_text();
    EXPECT_NE(logged.find(std::string("JSON_TELEMETRY_SAVE_FAILED: path=\"") + c.path), std::string::npos) << logged;
    EXPECT_NE(logged.find(c.why), std::string::npos) << logged;
    // The store is not cleared between rounds, so the path in the text ties the check to this
    // case.
    EXPECT_EQ(logged.find(std::string("Saved JSON telemetry: ") + c.path), std::string::npos) << logged;
  }
}

TEST_F(TelemetryExport, ConcurrencyBusyControlSessionDoesNotHoldTheSave) {
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread request([&] {
    std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
    // Set only once the mutex is held, so the main thread cannot capture its snapshot too early.
    holding = true;
    // The bound keeps the test from hanging: if the capture waited for this mutex, release would
    // never come, and this wait would fail after 30 s and free it.
    ASSERT_TRUE(duv_test::wait_until([&] { return release.load(); }, std::chrono::seconds(30)));
  });
  ASSERT_TRUE(duv_test::wait_until([&] { return holding.load(); }, std::chrono::seconds(10)));
  // Runs strictly between holding and release, so the session mutex is certainly taken during the
  // whole capture.
  const TelemetrySnapshot snapshot = capture_telemetry_snapshot();
  release = true;
  request.join();
  EXPECT_NE(snapshot.runtime_summary.find("control_session_busy=true"), std::string::npos);
  // With the thread joined the mutex is free again, and the capture takes its ordinary path.
  EXPECT_FALSE(capture_telemetry_snapshot().runtime_summary.empty());
}

}  // namespace
