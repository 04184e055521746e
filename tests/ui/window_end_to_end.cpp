// The built program driven the way a person drives it, on a display of its
// own (Xvfb) with the receiver emulator on loopback, with synthesised input
// (xdotool): the address is typed into the address field; Test Tone, Stop and
// Play are clicked; a file is chosen in GTK's file chooser and played to its
// end. The emulator sees each session and FFmpeg decodes what it received, the
// level meter lights up on screen, the tone report opens, and closing the
// window during a session stops it, joins and exits 0, within 2 s of the close
// whether the session streams, still waits for a receiver that never
// answers, or its worker is held in a call that never returns (then without
// the join). A tone whose program was held still for seconds reaches the
// receiver at the full rate again. A screenshot taken during a session is kept under the build
// directory. Only loopback traffic; no receiver scan runs, because the address
// is typed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ffmpeg_alac.h"
#include "support/receiver_emulator_process.h"
#include "support/scripted_peer.h"
#include "support/tone_judge.h"
#include "support/worker_emulator_support.h"
#include "support/silent_resolver.h"
#include "support/netns.h"
#include "support/own_x_server.h"
#include "support/host_stall_witness.h"
#include "support/starvation_report.h"
#include "support/thread_timer.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr int kWindowWidth = 1320;
constexpr int kWindowHeight = 850;
constexpr const char* kWindowTitle = "duVUrav RC3A - Counter Forensics and File FSM Cleanup";
constexpr const char* kToneResultTitle = "WIP016H11 1000 Hz / 100 s Test Result";
const std::string kCloseHelper = std::string(DUV_SOURCE_DIR) + "/tests/peers/x11_close_window.py";
const std::string kSelectionHelper = std::string(DUV_SOURCE_DIR) + "/tests/peers/x11_read_selection.py";

// Where the controls sit in the window at its opening size with Debian's
// default theme and fonts (window coordinates, no window manager: the window
// is at the screen's origin). Each click is checked by the line it must
// cause, so a moved control fails the test instead of passing it silently.
struct Point {
  int x;
  int y;
};
constexpr Point kAddressField{79, 210};
constexpr Point kBrowseButton{469, 357};
constexpr Point kPlayButton{698, 357};
constexpr Point kToneToggle{916, 357};
constexpr Point kStopButton{469, 403};
// The level meter's bars (left above right), well inside their lanes.
constexpr int kLeftBarRow = 39;
constexpr int kRightBarRow = 69;
constexpr int kBarFirstColumn = 100;
constexpr int kBarLastColumn = 700;

class WindowEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = std::make_unique<duv_test::OwnXServer>(cwd_.path() / "xvfb.log");
    ASSERT_FALSE(display_->name().empty()) << duv_test::read_file_text(cwd_.path() / "xvfb.log");
    display_env_ = std::make_unique<duv_test::ScopedEnv>("DISPLAY", display_->name().c_str());
  }

  // xdotool with its arguments; its standard output.
  static std::string xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return duv_test::run_child(argv, 10s).stdout_text;
  }
  static std::string window_with_title(const char* title) {
    const std::string found = xdo({"search", "--name", std::string("^") + title + "$"});
    return found.substr(0, found.find('\n'));
  }
  static void click(const std::string& window, Point at) {
    xdo({"mousemove", "--window", window, std::to_string(at.x), std::to_string(at.y), "click", "1"});
  }
  // Types `address` into the address field the way a starved host may: its
  // first key is released only after a second, longer than an X server's
  // usual repeat delay (660 ms); the rest follows at typing speed.
  static void type_address(const std::string& window, const std::string& address) {
    click(window, kAddressField);
    const std::string first = address.substr(0, 1);
    xdo({"keydown", first, "sleep", "1", "keyup", first});
    xdo({"type", "--delay", "15", address.substr(1)});
  }
  // The built program in the test's directory, which is also its home (GTK's
  // list of recent files stays there). No sound server: start-up lists no
  // outputs and touches nobody's daemon.
  // `extra_env` adds or replaces variables of that environment.
  std::unique_ptr<duv_test::BackgroundChild> start_program(const std::vector<std::string>& extra_env = {}) const {
    // No accessibility bus either: without a desktop session GTK would try to
    // reach one over D-Bus at start-up, which can stall a loaded machine for seconds.
    // GTK's settings, whatever their store, live under the test's directory,
    // so the user's own are neither read nor written.
    std::vector<std::string> env{"PULSE_SERVER=unix:/nonexistent/duv-no-daemon/native", "ZEVADEZ_CONSOLE_LOG=1",
                                 "NO_AT_BRIDGE=1", "HOME=" + cwd_.path().string(),
                                 "XDG_DATA_HOME=" + cwd_.path().string(), "XDG_CONFIG_HOME=" + cwd_.path().string()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return std::make_unique<duv_test::BackgroundChild>(std::vector<std::string>{DUV_PROGRAM_PATH},
                                                       duv_test::environment_with(env), cwd_.path() / "program.txt",
                                                       cwd_.path());
  }
  // The main window's id once it has written "Ready." and can be seen, with
  // the keyboard's focus; empty when it never got there, and then
  // `start_failure_` says whether the program had ended and how: the wait
  // stops as soon as it has. On a busy machine the window may log "Ready."
  // before it is viewable; a click before then is lost and the address typed
  // after it with it.
  std::string wait_for_main_window(duv_test::BackgroundChild& program) {
    int exit_code = -1;
    const auto running_until = [&](const std::function<bool()>& done, std::chrono::seconds deadline) {
      return duv_test::wait_until([&] { return done() || (exit_code = program.wait_exit(0ms)) >= 0; }, deadline) &&
             exit_code < 0;
    };
    std::string window;
    if (!running_until([&] { return !(window = window_with_title(kWindowTitle)).empty(); }, 60s) ||
        !running_until([&] { return program_log().find("Ready.") != std::string::npos; }, 20s) ||
        !running_until(
            [] { return !xdo({"search", "--onlyvisible", "--name", std::string("^") + kWindowTitle + "$"}).empty(); },
            20s)) {
      start_failure_ = exit_code < 0 ? "the program runs but its window was not shown"
                                     : "the program ended before its window was shown: " + exit_text(exit_code);
      return {};
    }
    xdo({"windowfocus", "--sync", window});
    return window;
  }
  // BackgroundChild's code of an ended child: its exit code, or 128 + the signal that ended it.
  static std::string exit_text(int code) {
    return code > 128 ? "signal " + std::to_string(code - 128) + " (" + strsignal(code - 128) + ")"
                      : "exit code " + std::to_string(code);
  }
  static void close_window(const std::string& window) {
    const duv_test::ChildResult closed = duv_test::run_child({DUV_PYTHON, kCloseHelper, window}, 10s);
    EXPECT_EQ(closed.exit_code, 0) << closed.stderr_text;
  }
  // Closes the window as soon as the session gets where `reached` says
  // (waited for as wait_session_reached does): the helper gets ready first,
  // so a loaded host's slow start of it is neither counted nor lets the
  // session move on past that point before the close. The time the close was
  // asked at; nothing when the helper never got ready or the session never got
  // there. `timer` starts at that moment.
  std::optional<std::chrono::steady_clock::time_point> close_window_when(const std::string& window,
                                                                         const std::function<bool()>& reached,
                                                                         duv_test::ThreadTimer& timer) const {
    std::array<int, 2> go{};
    if (pipe2(go.data(), O_CLOEXEC) != 0) return std::nullopt;
    const std::filesystem::path helper_log = cwd_.path() / "close_helper.txt";
    duv_test::BackgroundChild helper({DUV_PYTHON, kCloseHelper, window, "--when-told"}, {}, helper_log, cwd_.path(),
                                     go[0]);
    close(go[0]);
    std::optional<std::chrono::steady_clock::time_point> asked;
    if (duv_test::wait_until([&] { return duv_test::read_file_text(helper_log).find("ready") != std::string::npos; },
                             20s) &&
        wait_session_reached(reached)) {
      timer.start();
      asked = std::chrono::steady_clock::now();
      if (write(go[1], "x", 1) != 1) asked.reset();
    }
    close(go[1]);
    const int helper_exit = helper.wait_exit(10s);
    if (asked) {
      EXPECT_EQ(helper_exit, 0) << duv_test::read_file_text(helper_log);
    }
    return asked;
  }
  std::string program_log() const { return duv_test::read_file_text(cwd_.path() / "program.txt"); }
  // For a failure on the real clock: how starved the host was, then what the program logged.
  // The program's fault files too, a fault before its first line leaves only
  // them, and whether the test's X server still has its socket.
  std::string load_and_log() const {
    const std::filesystem::path socket = duv_test::x_socket_file(std::atoi(display_->name().c_str() + 1));
    return duv_test::host_load_text() + "\n" + program_log() +
           duv_test::read_file_text(cwd_.path() / "darevo_crash.log") +
           duv_test::read_file_text(cwd_.path() / "darevo_fix42_crash_guard.log") + "X server " + display_->name() +
           (std::filesystem::exists(socket) ? " has its socket" : " has no socket") + "; its log: " +
           duv_test::read_file_text(cwd_.path() / "xvfb.log");
  }
  // Starts the program, types `address` and switches the tone on; once
  // `reached` holds, closes the window and expects the process to have exited
  // within 2 s of the close plus the time its main thread, whose end is the
  // process's exit, or this thread, which sees it, stood ready to run while
  // other programs held the cores, and the time the host stood still: that
  // is the host's, while a way out that hangs on a socket or a join waits
  // without being ready, and takes seconds beyond the bound however idle the
  // host; and those threads run on a core at most 0.5 s of it, so a way out
  // that spins fails however starved. A failure gives the figures, the
  // host's load and what the program logged from the close on; the figures
  // are printed either way. `extra_env` goes to the program's environment.
  void expect_exit_soon_after_close(const std::string& address, const std::function<bool()>& reached,
                                    const std::vector<std::string>& extra_env = {}) {
    // In a sanitizer build the leak check at exit scans and symbolises GTK's
    // whole heap, seconds that a user's program never spends; the other runs
    // of this file judge the leaks, this one the program's own way out. A
    // library preloaded ahead of the sanitizer's runtime is let be.
    const char* asan_options = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> env{"ASAN_OPTIONS=" + std::string(asan_options != nullptr ? asan_options : "") +
                                 ":detect_leaks=0:verify_asan_link_order=0"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto program = start_program(env);
    const std::string window = wait_for_main_window(*program);
    ASSERT_FALSE(window.empty()) << start_failure_ << "; " << load_and_log();
    type_address(window, address);
    click(window, kToneToggle);
    ASSERT_TRUE(wait_log("WIP09_TEST_TONE_BUTTON: active=true")) << load_and_log();
    const pid_t pid = std::atoi(xdo({"getwindowpid", window}).c_str());
    ASSERT_GT(pid, 0) << "the window names no process";
    const size_t log_at_close = program_log().size();
    // The clock starts before the helper is told to send the close, so the
    // time measured can only be longer than the program's own.
    // The exit waits on the program's main thread and on this one, which
    // polls for it.
    duv_test::ThreadTimer timer({pid, duv_test::this_thread_id()}, pid);
    const std::optional<std::chrono::steady_clock::time_point> asked = close_window_when(window, reached, timer);
    ASSERT_TRUE(asked.has_value()) << load_and_log();
    const auto sent_at = std::chrono::steady_clock::now();
    const int exit_code = program->wait_exit(30s);
    const duv_test::ThreadFigures stop = timer.end();
    const auto exited_at = std::chrono::steady_clock::now();
    const auto ms = [](auto span) { return std::chrono::duration_cast<std::chrono::milliseconds>(span).count(); };
    EXPECT_EQ(exit_code, 0) << program_log();
    // The program's lines carry log_steady_ns on the same clock as these times.
    EXPECT_TRUE(duv_test::stopped_within(stop, 2000ms, 500ms))
        << "(close asked at steady_ns=" << asked->time_since_epoch().count() << ", its helper done after "
        << ms(sent_at - *asked) << " ms, exit seen at steady_ns=" << exited_at.time_since_epoch().count()
        << ")\nlogged after the close:\n"
        << program_log().substr(log_at_close);
    std::cout << "[ measured ] window close to process exit: " << duv_test::figures_text(stop) << "\n";
  }
  // The same against the receiver emulator started with `emulator_args`: the
  // window closes once the emulator has logged `count` events holding
  // `close_after`; the TEARDOWN is sent all the same.
  void expect_exit_soon_after_close_to_emulator(const std::vector<std::string>& emulator_args,
                                                const std::vector<std::string>& close_after, size_t count) {
    ReceiverEmulator emulator(emulator_args);
    ASSERT_NE(emulator.port(), 0);
    expect_exit_soon_after_close("127.0.0.1:" + std::to_string(emulator.port()),
                                 [&] { return emulator.events(close_after).size() >= count; });
    if (HasFatalFailure()) return;
    // The program may be gone before the emulator has read what it sent last.
    EXPECT_EQ(emulator.wait_events({"\"method\": \"TEARDOWN\""}).size(), 1u) << program_log();
  }
  bool wait_log(const std::string& text, std::chrono::seconds deadline = 20s) const {
    return duv_test::wait_until([&] { return program_log().find(text) != std::string::npos; }, deadline);
  }
  // Waits for the session to get where `reached` says; false at once when the
  // program turned the typed address down, since nothing will be played then.
  bool wait_session_reached(const std::function<bool()>& reached) const {
    bool turned_down = false;
    const bool got_there = duv_test::wait_until(
        [&] {
          turned_down = program_log().find("Receiver address not understood") != std::string::npos;
          return turned_down || reached();
        },
        40s);
    return got_there && !turned_down;
  }

  // The window's pixels now, as rgb24; also saved as a picture when a name is given.
  std::vector<uint8_t> grab_window(const std::filesystem::path& picture = {}) const {
    const std::filesystem::path raw = cwd_.path() / "grab.rgb";
    std::vector<std::string> argv{"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                                  std::to_string(kWindowWidth) + "x" + std::to_string(kWindowHeight), "-i",
                                  display_->name() + "+0,0", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24",
                                  raw.string()};
    if (!picture.empty()) argv.insert(argv.end(), {"-frames:v", "1", picture.string()});
    const duv_test::ChildResult grabbed = duv_test::run_child(argv, 20s);
    EXPECT_EQ(grabbed.exit_code, 0) << grabbed.stderr_text;
    const std::string bytes = duv_test::read_file_text(raw);
    return {bytes.begin(), bytes.end()};
  }
  // Share of the pixels around a control painted in the active tone toggle's lime.
  static double lime_share(const std::vector<uint8_t>& rgb, Point at) {
    if (rgb.size() < static_cast<size_t>(kWindowWidth * kWindowHeight * 3)) return 0.0;
    int lime = 0;
    int all = 0;
    for (int y = at.y - 8; y <= at.y + 8; ++y) {
      for (int x = at.x - 60; x <= at.x + 60; ++x, ++all) {
        const uint8_t* p = &rgb[(static_cast<size_t>(y) * kWindowWidth + x) * 3];
        lime += p[0] < 90 && p[1] > 180 && p[2] < 90;
      }
    }
    return static_cast<double>(lime) / all;
  }
  // Share of a row of a meter bar painted in the bar's colour (blue left, red right).
  static double lit_share(const std::vector<uint8_t>& rgb, int row, bool left) {
    if (rgb.size() < static_cast<size_t>(kWindowWidth * kWindowHeight * 3)) return 0.0;
    int lit = 0;
    for (int x = kBarFirstColumn; x <= kBarLastColumn; ++x) {
      const uint8_t* p = &rgb[(static_cast<size_t>(row) * kWindowWidth + x) * 3];
      const int r = p[0];
      const int b = p[2];
      lit += left ? (b > 150 && r < 100) : (r > 150 && b < 100);
    }
    return static_cast<double>(lit) / (kBarLastColumn - kBarFirstColumn + 1);
  }

  duv_test::ScopedTempCwd cwd_;
  std::unique_ptr<duv_test::OwnXServer> display_;
  std::unique_ptr<duv_test::ScopedEnv> display_env_;
  std::string start_failure_;
};

// The audio of the first session: decrypted payloads from its RECORD to its TEARDOWN.
std::vector<std::vector<uint8_t>> first_session_payloads(const ReceiverEmulator& emulator) {
  std::vector<std::vector<uint8_t>> payloads;
  bool recording = false;
  for (const std::string& line : emulator.events({"\"event\": \""})) {
    if (line.find("\"event\": \"record\"") != std::string::npos) recording = true;
    if (line.find("\"event\": \"teardown\"") != std::string::npos && recording) break;
    if (recording && line.find("\"event\": \"rtp\"") != std::string::npos &&
        line.find("\"decrypted\": true") != std::string::npos) {
      payloads.push_back(json_hex_field(line, "payload_hex"));
    }
  }
  return payloads;
}

TEST_F(WindowEndToEnd, ToneAndPlayThroughTheWindowReachTheReceiverAndClosingDuringASessionExitsCleanly) {
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  const std::string address = "127.0.0.1:" + std::to_string(emulator.port());
  auto program = start_program();
  const std::string window = wait_for_main_window(*program);
  ASSERT_FALSE(window.empty()) << start_failure_ << "; " << load_and_log();
  const std::vector<uint8_t> before = grab_window();
  EXPECT_LT(lit_share(before, kLeftBarRow, true), 0.05);

  // Type the receiver's address, then switch the test tone on.
  type_address(window, address);
  click(window, kToneToggle);
  ASSERT_TRUE(wait_log("WIP09_TEST_TONE_BUTTON: active=true")) << load_and_log();
  ASSERT_TRUE(wait_session_reached([&] { return emulator.events({"\"event\": \"rtp\""}).size() >= 300; }))
      << load_and_log();
  const std::filesystem::path artifacts = std::filesystem::path(DUV_BINARY_DIR) / "test_artifacts";
  std::filesystem::create_directories(artifacts);
  const std::vector<uint8_t> during = grab_window(artifacts / "window_during_session.png");
  EXPECT_GT(lit_share(during, kLeftBarRow, true), 0.9) << "the left meter bar did not light up";
  EXPECT_GT(lit_share(during, kRightBarRow, false), 0.9) << "the right meter bar did not light up";
  EXPECT_GT(lime_share(during, kToneToggle), 0.3) << "the tone toggle does not show the running tone";

  // Stop ends the session; the tone's report opens in its own window, which the user closes.
  click(window, kStopButton);
  EXPECT_EQ(emulator.wait_events({"\"event\": \"teardown\""}).size(), 1u);
  std::string report;
  ASSERT_TRUE(duv_test::wait_until([&] { return !(report = window_with_title(kToneResultTitle)).empty(); }, 20s))
      << load_and_log();
  EXPECT_TRUE(wait_log("verdict=INTERRUPTED_BY_USER_BEFORE_100S"));
  xdo({"mousemove", "--window", report, "380", "495", "click", "1"});
  EXPECT_TRUE(duv_test::wait_until([&] { return window_with_title(kToneResultTitle).empty(); }, 10s));
  // With the tone stopped, the toggle no longer shows it as playing.
  EXPECT_TRUE(duv_test::wait_until([&] { return lime_share(grab_window(), kToneToggle) < 0.01; }, 10s))
      << "the tone toggle still shows a tone after Stop";

  // Play starts a second session with the settings the tone left (the tone source).
  click(window, kPlayButton);
  ASSERT_EQ(emulator.wait_events({"\"event\": \"record\""}, 2).size(), 2u) << load_and_log();
  const size_t first_session_rtp = emulator.events({"\"event\": \"rtp\""}).size();
  ASSERT_GE(playback_test::wait_rtp_count(emulator, first_session_rtp + 100, 20s), first_session_rtp + 100)
      << load_and_log();

  // Closing the window while it plays: stop, teardown, joins, exit 0.
  close_window(window);
  EXPECT_EQ(program->wait_exit(30s), 0) << load_and_log();
  EXPECT_EQ(emulator.wait_events({"\"event\": \"teardown\""}, 2).size(), 2u);

  // The receiver saw the sessions it expects, in order.
  for (const char* kind : {"pair_setup_m1", "setup1", "setup2", "record"}) {
    EXPECT_EQ(emulator.events({"\"event\": \"" + std::string(kind) + "\""}).size(), 2u) << kind;
  }
  const std::string log = program_log();
  EXPECT_NE(log.find("STOP_SOURCE: source=UserButton"), std::string::npos);
  EXPECT_NE(log.find("STOP_SOURCE: source=GtkMainExit"), std::string::npos);
  EXPECT_EQ(log.find("Playback already busy."), std::string::npos);
  EXPECT_EQ(log.find("GTK_CALLBACK_EXCEPTION"), std::string::npos);

  // FFmpeg's decoder hears the first session's tone at the slider's -20 dB.
  // (Its sample-level continuity under load is the worker tests' judgement,
  // not this run's: a busy machine may make the stream's rate control step.)
  const ffmpeg_alac::DecodeResult decoded = ffmpeg_alac::decode(
      ffmpeg_alac::atom_wrapped_cookie(playback_test::announced_cookie(emulator)), first_session_payloads(emulator));
  ASSERT_TRUE(decoded.ok) << decoded.error;
  const playback_test::ToneJudgement tone = playback_test::judge_tone(decoded.pcm);
  EXPECT_GE(tone.tone_frames, 300u * 352u * 9 / 10);
  EXPECT_NEAR(tone.frequency_hz, 1000.0, 15.0) << duv_test::host_load_text();
  EXPECT_NEAR(tone.rms, playback_test::kToneRms * 0.1, playback_test::kToneRms * 0.01);
  EXPECT_TRUE(tone.channels_equal);
}

// The most packets that reached `emulator` within one second, among those
// that arrived after `from_ns` (the steady clock's nanoseconds).
size_t most_packets_in_a_second(const ReceiverEmulator& emulator, int64_t from_ns) {
  std::vector<int64_t> arrivals;
  for (const std::string& line : emulator.events({"\"event\": \"rtp\""})) {
    const auto at = static_cast<int64_t>(playback_test::json_unsigned(line, "arrival_ns"));
    if (at >= from_ns) arrivals.push_back(at);
  }
  std::sort(arrivals.begin(), arrivals.end());
  size_t most = 0;
  for (size_t first = 0, last = 0; last < arrivals.size(); ++last) {
    while (arrivals[last] - arrivals[first] >= 1'000'000'000) ++first;
    most = std::max(most, last - first + 1);
  }
  return most;
}

// A starved host holds the whole program still for 2.5 s while the tone plays
// (SIGSTOP, then SIGCONT). The sender gives up what the receiver can no longer
// play, wins the rest back, and the receiver then gets the tone at the full
// rate again, 125 packets a second. A host that goes on starving the program
// makes it give up more; a second after that is whole again.
TEST_F(WindowEndToEnd, AToneReachesTheReceiverAtTheFullRateAgainAfterTheProgramStalled) {
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  auto program = start_program();
  const std::string window = wait_for_main_window(*program);
  ASSERT_FALSE(window.empty()) << start_failure_ << "; " << load_and_log();
  type_address(window, "127.0.0.1:" + std::to_string(emulator.port()));
  click(window, kToneToggle);
  ASSERT_TRUE(wait_log("WIP09_TEST_TONE_BUTTON: active=true")) << load_and_log();
  ASSERT_TRUE(wait_session_reached([&] { return emulator.events({"\"event\": \"rtp\""}).size() >= 200; }))
      << load_and_log();
  const pid_t pid = std::atoi(xdo({"getwindowpid", window}).c_str());
  ASSERT_GT(pid, 0) << "the window names no process";
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  std::this_thread::sleep_for(2500ms);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  const auto resumed = std::chrono::steady_clock::now();
  // The kept lateness and the source's burst are behind it two seconds on.
  const int64_t settled_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>((resumed + 2s).time_since_epoch()).count();
  size_t most = 0;
  (void)duv_test::wait_until([&] { return (most = most_packets_in_a_second(emulator, settled_ns)) >= 112; }, 12s);
  EXPECT_GE(most, 112u) << "packets in the fullest second at the receiver after the stall (125 due); "
                        << load_and_log();
  // The emulator, starved too, may log a datagram seconds after its arrival.
  std::this_thread::sleep_until(resumed + 9s);
  std::cout << "[ measured ] packets in the fullest second at the receiver after a 2.5 s stop of the program: "
            << most << "; in each second from the stop's end:";
  std::vector<size_t> per_second(6);
  const int64_t resumed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(resumed.time_since_epoch()).count();
  for (const std::string& line : emulator.events({"\"event\": \"rtp\""})) {
    const auto second = (static_cast<int64_t>(playback_test::json_unsigned(line, "arrival_ns")) - resumed_ns) /
                        1'000'000'000;
    if (second >= 0 && static_cast<size_t>(second) < per_second.size()) ++per_second[static_cast<size_t>(second)];
  }
  for (const size_t packets : per_second) std::cout << " " << packets;
  std::cout << "\n";
  close_window(window);
  EXPECT_EQ(program->wait_exit(30s), 0) << load_and_log();
}

// A file chosen with "Browse Audio" in GTK's file chooser (its path typed into
// the chooser's location field) plays to its end: the receiver gets all of it
// and the session ends by itself with TEARDOWN.
TEST_F(WindowEndToEnd, BrowsedFilePlaysToItsEndAtTheReceiver) {
  const std::filesystem::path file = cwd_.path() / "music tone.wav";
  const duv_test::ChildResult made =
      duv_test::run_child({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "aevalsrc=0.25*sin(2*PI*440*t)|0.25*sin(2*PI*440*t):s=44100:d=3", file.string()},
                          20s);
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  // The chooser shows its location field from the moment it opens, as a user
  // who set it so once finds it: keys then never go to a field that a typed
  // "/" has only just asked for and a starved chooser has not yet shown.
  std::filesystem::create_directories(cwd_.path() / "glib-2.0" / "settings");
  std::ofstream(cwd_.path() / "glib-2.0" / "settings" / "keyfile")
      << "[org/gtk/settings/file-chooser]\nlocation-mode='filename-entry'\n";
  auto program = start_program({"GSETTINGS_BACKEND=keyfile"});
  const std::string window = wait_for_main_window(*program);
  ASSERT_FALSE(window.empty()) << start_failure_ << "; " << load_and_log();

  // The chooser is driven by what its location field shows. The path is typed
  // (it replaces what the focused field holds, all of it selected), then the
  // field's text is selected and read back as any pasting client reads the
  // selection; Return goes only once the field holds the path. On a busy machine the field's completion can land
  // between typed keys and spoil the name, or a Return may only close the
  // completion's list: the user reads the field and goes again. Keys go only
  // while the chooser is open: once it has closed, a Return would reach the
  // main window's focused Browse button. Should the program still take
  // another file than the one shown, the user browses again.
  const std::string any_choice = "Selected audio file full path (UTF-8): ";
  const std::string right_choice = any_choice + file.string() + " log_utc=";
  const auto choices = [&] {
    const std::string log = program_log();
    size_t count = 0;
    for (size_t at = log.find(any_choice); at != std::string::npos; at = log.find(any_choice, at + 1)) ++count;
    return count;
  };
  const auto chooser_open = [] { return !window_with_title("Browse Audio").empty(); };
  // Empty when no field has the focus; a starved chooser may also take its
  // time to select, so an empty answer is asked again for a while.
  const auto location_text = [] {
    xdo({"key", "ctrl+a"});
    std::string text;
    (void)duv_test::wait_until(
        [&] { return !(text = duv_test::run_child({DUV_PYTHON, kSelectionHelper}, 20s).stdout_text).empty(); }, 3s);
    return text;
  };
  bool taken = false;
  for (int attempt = 0; attempt < 3 && !taken; ++attempt) {
    click(window, kBrowseButton);
    std::string chooser;
    ASSERT_TRUE(duv_test::wait_until(
        [&] {
          chooser = xdo({"search", "--onlyvisible", "--name", "^Browse Audio$"});
          return !chooser.empty();
        },
        20s))
        << load_and_log();
    xdo({"windowfocus", "--sync", chooser.substr(0, chooser.find('\n'))});
    const size_t before = choices();
    std::string held;
    const bool chosen = duv_test::wait_until(
        [&] {
          if (choices() > before || !chooser_open()) return choices() > before;
          held = location_text();
          if (held != file.string()) {
            if (chooser_open()) xdo({"type", "--delay", "10", file.string()});
            return false;
          }
          if (chooser_open()) xdo({"key", "Return"});
          return duv_test::wait_until([&] { return choices() > before; }, 10s);
        },
        60s);
    ASSERT_TRUE(chosen) << "no file taken; the location field last held \"" << held << "\"; " << load_and_log();
    ASSERT_TRUE(duv_test::wait_until([&] { return !chooser_open(); }, 10s)) << load_and_log();
    taken = program_log().find(right_choice) != std::string::npos;
  }
  ASSERT_TRUE(taken) << program_log();

  type_address(window, "127.0.0.1:" + std::to_string(emulator.port()));
  const int64_t played_ns = duv_test::host_stall_clock_ns();
  click(window, kPlayButton);
  ASSERT_TRUE(duv_test::wait_until([&] { return !emulator.events({"\"event\": \"teardown\""}).empty(); }, 60s))
      << load_and_log();
  const int64_t ended_ns = duv_test::host_stall_clock_ns();
  const std::string log = program_log();
  EXPECT_NE(log.find("combo_source=\"Audio File\""), std::string::npos);
  EXPECT_NE(log.find("source_resolved_profile=\"MusicStreaming_2000ms\""), std::string::npos);

  // FFmpeg's decoder hears the whole file: three seconds of 440 Hz at the slider's -20 dB.
  const ffmpeg_alac::DecodeResult decoded = ffmpeg_alac::decode(
      ffmpeg_alac::atom_wrapped_cookie(playback_test::announced_cookie(emulator)), first_session_payloads(emulator));
  ASSERT_TRUE(decoded.ok) << decoded.error;
  const playback_test::ToneJudgement tone = playback_test::judge_tone(decoded.pcm);
  // All of it (the receiver may miss a few datagrams on a busy machine), and no more.
  // A host that stood still longer than the receiver's latency left the
  // sender later than the receiver plays, and it gives up what lies beyond
  // the latency: no more may be missing. Without such a stall, and with
  // every datagram taken, the sine runs on without a break: the file's
  // 440 Hz at -26 dBFS steps at most 52 between samples, a cut up to 1,600.
  const int64_t latency_ns = playback_test::announced_latency_ns(emulator);
  int64_t beyond_latency_ns = 0;
  for (const duv_test::HostStall& s : duv_test::host_stalls_between(played_ns, ended_ns)) {
    beyond_latency_ns += std::max<int64_t>(0, s.length_ns - latency_ns);
  }
  const auto given_up_frames = static_cast<uint64_t>(beyond_latency_ns * 44100 / 1'000'000'000);
  EXPECT_GE(tone.tone_frames + given_up_frames, 3 * 44100 * 9 / 10)
      << duv_test::host_stalls_text(played_ns, ended_ns) << " against a latency of " << latency_ns / 1'000'000
      << " ms; " << log;
  const std::vector<std::string> rtp = emulator.events({"\"event\": \"rtp\""});
  const uint64_t socket_drops = rtp.empty() ? 0 : playback_test::json_unsigned(rtp.back(), "socket_drops");
  if (beyond_latency_ns == 0 && socket_drops == 0) {
    EXPECT_LE(tone.max_step, 104) << "a break at frame " << tone.max_step_frame << "; "
                                  << duv_test::host_stalls_text(played_ns, ended_ns);
  }
  EXPECT_LE(tone.tone_frames, 3 * 44100 * 102 / 100);
  std::cout << "[ measured ] frames of the file's tone at the receiver: " << tone.tone_frames << " of " << 3 * 44100
            << "; " << duv_test::host_stalls_text(played_ns, ended_ns) << "\n";
  EXPECT_NEAR(tone.frequency_hz, 440.0, 7.0) << duv_test::host_load_text();
  // The file's sine has amplitude 0.25 on both channels.
  EXPECT_NEAR(tone.rms, 0.25 / 1.41421356 * 0.1, 0.25 / 1.41421356 * 0.01);
  EXPECT_TRUE(tone.channels_equal);

  close_window(window);
  EXPECT_EQ(program->wait_exit(30s), 0) << load_and_log();
}

// Closing the window ends the process within 2 s wherever the session is:
// while it streams, and while its connect waits on a receiver that accepted
// the connection and never answers (the request's own time-out is far longer).
TEST_F(WindowEndToEnd, ClosingTheWindowWhileATonePlaysExitsWithinTwoSeconds) {
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  expect_exit_soon_after_close("127.0.0.1:" + std::to_string(emulator.port()),
                               [&] { return emulator.events({"\"event\": \"rtp\""}).size() >= 100; });
  if (HasFatalFailure()) return;
  EXPECT_EQ(emulator.wait_events({"\"event\": \"teardown\""}).size(), 1u);
}

// A receiver that fell silent while the tone plays, and one that never answers
// TEARDOWN: the TEARDOWN the program sends on its way out is a courtesy with a
// short bound, so neither holds the process.
TEST_F(WindowEndToEnd, ClosingTheWindowWhenTheReceiverFellSilentExitsWithinTwoSeconds) {
  // Answers SETUP, RECORD and two /feedback, then nothing at all.
  expect_exit_soon_after_close_to_emulator({"--mute-all-after", "feedback=2"}, {"\"event\": \"request\"", "/feedback"}, 2);
}

TEST_F(WindowEndToEnd, ClosingTheWindowWhenTheReceiverNeverAnswersTeardownExitsWithinTwoSeconds) {
  expect_exit_soon_after_close_to_emulator({"--silent", "teardown"}, {"\"event\": \"rtp\""}, 100);
}

// Run by the test after it inside a user, network and mount namespace of its
// own, where the only name server never answers: the typed host name's lookup
// would hold the worker for minutes.
TEST_F(WindowEndToEnd, DISABLED_ClosingTheWindowDuringAHostNameLookupInANamespace) {
  ASSERT_EQ(run_ip({"link", "set", "lo", "up"}), "");
  const SilentResolver resolver(cwd_.path());
  ASSERT_EQ(resolver.error(), "");
  expect_exit_soon_after_close("receiver.lookup-never-returns.test:7000", [&] { return resolver.query_arrived(0); });
  EXPECT_NE(program_log().find("was still being looked up when playback was stopped"), std::string::npos);
}

TEST(WindowEndToEndNamespace, ClosingTheWindowDuringAHostNameLookupThatNeverReturnsExitsWithinTwoSeconds) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const duv_test::ChildResult run = duv_test::run_child(
      {"unshare", "--user", "--map-root-user", "--net", "--mount", "--", self.string(),
       "--gtest_also_run_disabled_tests",
       "--gtest_filter=WindowEndToEnd.DISABLED_ClosingTheWindowDuringAHostNameLookupInANamespace"},
      170s);
  EXPECT_EQ(run.exit_code, 0) << run.deadline_note << run.stdout_text << run.stderr_text;
  EXPECT_NE(run.stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << run.stdout_text;
  std::cout << run.stdout_text;
}

// A worker held in a call that never returns (its connect to the receiver,
// held by a library preloaded into the program) cannot be joined: closing the
// window still ends the process within 2 s, with exit code 0, and the line
// that tells what was still running reaches the console and the crash log.
TEST_F(WindowEndToEnd, ClosingTheWindowWhileTheWorkerIsHeldInACallThatNeverReturnsExitsWithinTwoSeconds) {
  ScriptedPeer receiver("", "");
  const std::string port = std::to_string(receiver.port());
  expect_exit_soon_after_close(
      "127.0.0.1:" + port,
      [&] { return program_log().find("hold_connect_shim: connect held") != std::string::npos; },
      {"LD_PRELOAD=" + std::string(DUV_HOLD_CONNECT_SHIM), "DUV_TEST_HOLD_CONNECT_PORT=" + port});
  if (HasFatalFailure()) return;
  const std::string expected = "GTK_EXIT_JOIN_DEADLINE: waited_ms=1500 scan_thread_running=false "
                               "playback_worker_running=true";
  EXPECT_NE(program_log().find(expected), std::string::npos) << program_log();
  EXPECT_NE(duv_test::read_file_text(cwd_.path() / "darevo_crash.log").find(expected), std::string::npos);
}

TEST_F(WindowEndToEnd, ClosingTheWindowWhileConnectingToAMuteReceiverExitsWithinTwoSeconds) {
  ScriptedPeer receiver("", "");  // accepts the connection and never answers
  expect_exit_soon_after_close("127.0.0.1:" + std::to_string(receiver.port()),
                               [&] { return receiver.wait_for_request(0ms); });
}

}  // namespace
