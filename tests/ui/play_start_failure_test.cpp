// Play pressed in the real window against receiver emulators on loopback,
// where the session must go to the receiver the user typed or end at once
// with a line a person understands: a typed address beats every listed
// receiver, text that names no receiver is said so (no scan, no play), a host
// name is resolved, a refused connection or PIN is named in plain words (a
// refused PIN is not asked again), a source that cannot start ends the
// session before anything connects, and the tone toggle follows the session.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/receiver_emulator_process.h"
#include "playback/app_state.h"
#include "playback/stop_request.h"
#include "net/typed_receiver_address.h"
#include "ui/process_threads.h"
#include "ui/tone_result_window.h"
#include "ui_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPlay = "Play Audio to Sonto/HomePod";
constexpr const char* kStop = "Stop / Release HomePod";
constexpr int kToneRow = 2;

std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

size_t pairings(const ReceiverEmulator& emulator) { return emulator.events({"\"event\": \"pair_setup_m1\""}).size(); }

class PlayStart : public duv_ui_test::LoggedWindowTest {
 protected:
  void SetUp() override {
    LoggedWindowTest::SetUp();
    if (HasFatalFailure()) return;
    set_listed_receivers({});
  }
  void TearDown() override {
    if (g_state.playback_active.load()) request_stop(StopSource::UserButton, "test_teardown");
    join_worker();
    g_state.playback_active = false;
    g_state.stop = false;
    set_listed_receivers({});
    // A tone session's report opens in a window of its own: close it, so no later test finds it.
    duv_ui_test::pump_pending();
    while (GtkWidget* report = duv_ui_test::find_toplevel(kToneResultWindowTitle)) gtk_widget_destroy(report);
  }
  static void join_worker() {
    std::thread worker;
    {
      std::lock_guard<std::mutex> lock(g_playback_thread_mutex);
      worker = std::move(g_playback_thread);
    }
    if (worker.joinable()) worker.join();
  }
  static void set_listed_receivers(std::vector<ReceiverRecord> list) {
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    g_state.discovered_receivers = std::move(list);
  }
  static void type_address(const std::string& text) { gtk_entry_set_text(GTK_ENTRY(g_gui.ip_entry), text.c_str()); }
  static void choose_source(int row) { gtk_combo_box_set_active(GTK_COMBO_BOX(g_gui.source_combo), row); }
  static void choose_file(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    g_state.audio_file_path = path;
  }
  // Waits (the window kept alive) until the session has ended.
  static bool wait_session_end(std::chrono::seconds deadline = 60s) {
    const bool ended = duv_ui_test::pump_until([] { return !g_state.playback_active.load(); }, deadline);
    if (ended) join_worker();
    return ended;
  }
  // The tone session runs until the receiver saw its RECORD; then Stop ends it.
  static void stop_after_record(const ReceiverEmulator& emulator) {
    EXPECT_TRUE(duv_ui_test::pump_until([&] { return !emulator.events({"\"event\": \"record\""}).empty(); }, 40s))
        << logged();
    duv_ui_test::click_button(kStop);
    EXPECT_TRUE(wait_session_end()) << logged();
  }
  static std::string load() { return duv_test::read_file_text("/proc/loadavg"); }
};

// The list holds the receiver an earlier Play left behind (a mistyped port)
// and a scanned receiver on the same address: the typed port still decides.
TEST_F(PlayStart, TypedAddressWinsOverTheLastReceiverList) {
  ReceiverEmulator listed;
  ReceiverEmulator typed;
  ASSERT_NE(listed.port(), 0);
  ASSERT_NE(typed.port(), 0);
  ReceiverRecord scanned;
  scanned.name = "Kitchen";
  // The emulator's own identity: a receiver checks that SETUP1 names it.
  scanned.device_id = "AA:BB:CC:DD:EE:01";
  scanned.raop_instance = "AABBCCDDEE01@Kitchen._raop._tcp.local.";
  scanned.addrs = {"127.0.0.1"};
  scanned.raop_port = listed.port();
  const std::string mistyped = loopback(static_cast<uint16_t>(duv_ui_test::closed_loopback_port()));
  set_listed_receivers({make_manual_receiver_record(*parse_typed_receiver_address(mistyped)), scanned});
  choose_source(kToneRow);

  type_address(loopback(typed.port()));
  duv_ui_test::click_button(kPlay);
  stop_after_record(typed);
  EXPECT_EQ(pairings(typed), 1u) << logged();
  EXPECT_EQ(pairings(listed), 0u) << logged();

  // The listed receiver's own address and port: its record is used, and only it.
  duv_ui_test::clear_console_store();
  type_address(loopback(listed.port()));
  duv_ui_test::click_button(kPlay);
  stop_after_record(listed);
  EXPECT_EQ(pairings(listed), 1u);
  EXPECT_EQ(pairings(typed), 1u);
  EXPECT_NE(logged().find("AABBCCDDEE01@Kitchen._raop._tcp.local."), std::string::npos) << logged();
}

TEST_F(PlayStart, TextThatNamesNoReceiverIsSaidAndNothingIsScannedOrPlayed) {
  choose_source(kToneRow);
  for (const char* text : {"10.9.0.2:70000", "[fe80::1", "192.168.1.300", "kitchen speaker"}) {
    SCOPED_TRACE(text);
    duv_ui_test::clear_console_store();
    type_address(text);
    duv_ui_test::click_button(kPlay);
    ASSERT_TRUE(wait_session_end(20s)) << logged();
    const std::string lines = logged();
    EXPECT_NE(lines.find("Receiver address not understood: \"" + std::string(text) + "\""), std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("Browsing _airplay._tcp.local."), std::string::npos) << lines;
    EXPECT_EQ(lines.find("HKP BOOTSTRAP 00"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("No Sonto/HomePod target after auto-scan"), std::string::npos) << lines;
  }
}

TEST_F(PlayStart, HostNameIsResolvedAndPlayedToAsIfItsAddressWereTyped) {
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  choose_source(kToneRow);
  type_address("localhost:" + std::to_string(emulator.port()));
  duv_ui_test::click_button(kPlay);
  stop_after_record(emulator);
  EXPECT_EQ(pairings(emulator), 1u);
  EXPECT_NE(logged().find("Receiver host name \"localhost\" resolved to 127.0.0.1."), std::string::npos) << logged();
}

// The technical lines stay (in this verbose console); one plain line after
// them names the cause.
TEST_F(PlayStart, AConnectThatFailsEndsWithALineNamingTheCause) {
  ReceiverEmulator other_pin({"--pin", "1111"});
  ASSERT_NE(other_pin.port(), 0);
  const int closed = duv_ui_test::closed_loopback_port();
  struct Case {
    const char* name;
    std::string address;
    const char* cause;
    const char* technical;
    bool retried;  // the line about the retries is true only then
  };
  const Case cases[] = {
      {"wrong PIN", loopback(other_pin.port()), "refused the PIN.",
       "HKP 06 PAIR_SETUP_M4_SERVER_PROOF_MISSING: server_proof_len=0 receiver_error=2", false},
      {"nothing listens", loopback(static_cast<uint16_t>(closed)),
       "refused the connection (nothing accepts connections on that port).", "RTSP TCP connect failed family=ipv4",
       true},
  };
  choose_source(kToneRow);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    duv_ui_test::clear_console_store();
    type_address(c.address);
    duv_ui_test::click_button(kPlay);
    ASSERT_TRUE(wait_session_end()) << logged();
    const std::string lines = logged();
    const std::string plain = "Playback failed: the receiver at " + c.address + " " + c.cause;
    const size_t plain_at = lines.find(plain);
    ASSERT_NE(plain_at, std::string::npos) << lines;
    const size_t aborted_at = lines.find("Playback aborted before SETUP: pure Kpp HKP bootstrap did not complete");
    if (c.retried) {
      EXPECT_LT(aborted_at, plain_at);
    } else {
      EXPECT_EQ(aborted_at, std::string::npos) << lines;
    }
    EXPECT_NE(lines.find(c.technical), std::string::npos) << lines;
  }
  // A refused PIN is not offered again: one pairing, not one per retry.
  EXPECT_EQ(pairings(other_pin), 1u);
}

TEST_F(PlayStart, ASourceThatCannotStartEndsTheSessionBeforeAnyConnect) {
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  std::filesystem::create_directory("a folder.wav");
  duv_test::ScopedEnv no_server("PULSE_SERVER", "unix:/nonexistent/duv-no-daemon/native");
  struct Case {
    const char* name;
    int source_row;
    const char* file;
    const char* line;
  };
  const Case cases[] = {
      {"no file chosen", 0, "", "Playback failed: no audio file is chosen (choose one with Browse Audio)."},
      {"missing file", 0, "gone.wav", "Playback failed: could not open the file \"gone.wav\": file does not exist."},
      {"a folder", 0, "a folder.wav",
       "Playback failed: could not open the file \"a folder.wav\": path is not a regular file."},
      {"loopback without a sound server", 1, "",
       "Playback failed: no sound server is running, so there is no output to capture"},
  };
  type_address(loopback(emulator.port()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    duv_ui_test::clear_console_store();
    choose_source(c.source_row);
    choose_file(c.file);
    duv_ui_test::click_button(kPlay);
    ASSERT_TRUE(wait_session_end()) << logged();
    const std::string lines = logged();
    EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    EXPECT_EQ(lines.find("HKP BOOTSTRAP 00"), std::string::npos) << lines;
    for (const char* windows_name : {".exe", "CoCreateInstance", "MMDeviceEnumerator"}) {
      EXPECT_EQ(lines.find(windows_name), std::string::npos) << windows_name;
    }
  }
  EXPECT_EQ(pairings(emulator), 0u);
}

// Whatever ends the session (the Stop button, a start that fails), the toggle
// stops saying "Stop Test Tone" once no session runs.
TEST_F(PlayStart, ToneToggleFollowsTheSessionsRealState) {
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  GtkWidget* toggle = g_gui.tone_toggle;
  GtkStyleContext* style = gtk_widget_get_style_context(toggle);
  const auto shows_idle = [&] {
    return std::string(gtk_button_get_label(GTK_BUTTON(toggle))) == "Test Tone 1 kHz / 100s" &&
           !gtk_style_context_has_class(style, "qom-test-tone-active") &&
           !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(toggle));
  };

  type_address(loopback(emulator.port()));
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggle), TRUE);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(toggle)), "Stop Test Tone");
  // The stream handle is published for the window's volume, and says so.
  EXPECT_TRUE(duv_ui_test::pump_until(
      [] {
        return logged().find("zeVAdez ACTIVE_STREAM_HANDLE_SET: live GTK volume callback now reaches "
                             "StreamHandle::set_volume") != std::string::npos;
      },
      40s))
      << logged();
  duv_ui_test::click_button(kStop);
  ASSERT_TRUE(wait_session_end()) << logged();
  EXPECT_TRUE(duv_ui_test::pump_until(shows_idle, 5s)) << gtk_button_get_label(GTK_BUTTON(toggle));
  // The session's last lines name the low-water state.
  EXPECT_NE(logged().find("EXPERIMENT_ISOLATION_FINAL_ASSERT: requested=false engine_enabled=false "
                          "low_water_state=Disabled "),
            std::string::npos)
      << logged();

  // One click starts the next tone, and a start that fails turns the toggle off again.
  duv_ui_test::clear_console_store();
  type_address(loopback(static_cast<uint16_t>(duv_ui_test::closed_loopback_port())));
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggle), TRUE);
  EXPECT_NE(logged().find("WIP09_TEST_TONE_BUTTON: active=true"), std::string::npos);
  ASSERT_TRUE(wait_session_end()) << logged();
  EXPECT_TRUE(duv_ui_test::pump_until(shows_idle, 5s)) << gtk_button_get_label(GTK_BUTTON(toggle));
  // Turning it off by itself is no user's Stop.
  EXPECT_EQ(logged().find("WIP09_TEST_TONE_BUTTON: active=false"), std::string::npos) << logged();
}

}  // namespace
