// What a person reads in the window, and what the log records, when a Play's
// first connect does not reach the receiver or its set-up does not complete,
// through whole worker runs: a receiver that refuses the connection, one that
// accepts and never answers, one that answers the pairing with an error item,
// one that pairs and never answers SETUP or SETUP2 or refuses SETUP1 or
// RECORD with a status, and a Stop in an attempt (its connect, GET /info or
// pairing), the pause after one, the wait for an answer to SETUP1, SETUP2 or
// RECORD, or the pause and reconnect before the set-up's next attempt. The window
// shows one plain line naming the cause, or nothing after a Stop (nothing
// failed); the technical lines stay in the log, each where it is true (the
// line about retries only after more than one attempt, a retry's lines only
// where another attempt follows), and the log records the worker's end on
// every path.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "support/temp_dir_log_capture.h"
#include "supervised_session.h"
#include "support/worker_emulator_support.h"

namespace {

using namespace playback_test;
using namespace std::chrono_literals;

constexpr const char* kAbortedLine =
    "Playback aborted before SETUP: pure Kpp HKP bootstrap did not complete after cold-start fresh-session retries. "
    "No synthetic SETUP/RECORD fallback is allowed.";
constexpr const char* kWorkerEnd = "PLAYBACK_WORKER_END: ";
// A connect attempt begins; the retry line says another one follows a failed one.
constexpr const char* kAttemptBegins = "op=fresh_tcp_hkp_connect_attempt_";
constexpr const char* kRetryLine = "WIP016H7_COLD_START_HKP_BOOTSTRAP_RETRY: ";
constexpr const char* kFailedConnect = "connect_with_pin_failed attempt=";

// A loopback port held by a socket that never listens: a connect to it is
// refused, and no other program takes the port meanwhile.
class RefusingPort {
 public:
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~RefusingPort() { close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  [[nodiscard]] uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// The window's console lines, as the window shows them without the verbose switch.
std::vector<std::string> console_lines() {
  std::lock_guard<std::mutex> lock(g_state.settings_mutex);
  return {g_state.compacted_log.lines.begin(), g_state.compacted_log.lines.end()};
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line.substr(0, line.find(" log_utc=")) + "\n";
  return text;
}

enum class Receiver { Refuses, NeverAnswers, Emulator };

struct FirstConnectCase {
  const char* name;
  Receiver receiver;
  std::vector<std::string> knobs;  // the emulator's
  const char* attempts;
  const char* io_timeout_ms;       // nullptr: the default
  const char* pause_ms;            // between attempts
  // The Stop comes once the emulator has recorded this event `stop_after`
  // times; no Stop when it is 0.
  const char* stop_event;
  size_t stop_after;
  const char* plain_ending;  // how the window's one plain line ends; nullptr: no line
  bool aborted_logged;       // the line about the retries
  size_t connects;           // the connect attempts begun
  bool last_connect_failed;  // else the last connect paired
  // Else the Stop comes once the window shows a line holding `shown_then`
  // after one holding `shown_first`: where the worker rests in a pause.
  const char* shown_first = nullptr;
  const char* shown_then = nullptr;
};
void PrintTo(const FirstConnectCase& c, std::ostream* out) { *out << c.name; }

class PlaybackWorkerFirstConnectLines : public testing::TestWithParam<FirstConnectCase> {};

TEST_P(PlaybackWorkerFirstConnectLines, TheWindowShowsThePlainLineAndTheLogRecordsTheEnd) {
  const FirstConnectCase& c = GetParam();
  const duv_test::TempDirLogCapture log;
  const duv_test::ScopedEnv quiet_window("ZEVADEZ_GUI_VERBOSE_LOG", nullptr);
  const duv_test::ScopedEnv quiet_verbose("ZEVADEZ_VERBOSE", nullptr);
  const duv_test::ScopedEnv quiet_console("ZEVADEZ_CONSOLE_LOG", nullptr);
  const duv_test::ScopedEnv attempts("DUVURAV_WIP016H3_COLD_START_CONNECT_ATTEMPTS", c.attempts);
  const duv_test::ScopedEnv pause("DUVURAV_WIP016H3_COLD_START_RETRY_DELAY_MS", c.pause_ms);
  const duv_test::ScopedEnv io_timeout("DUVURAV_WIP016H3_RTSP_IO_TIMEOUT_MS", c.io_timeout_ms);
  // A set-up that fails is tried again once, which keeps a mute receiver's rows short.
  const duv_test::ScopedEnv set_ups("DUVURAV_WIP016H3_COLD_START_SETUP_RECORD_ATTEMPTS", "2");
  {
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    clear_compacted_log(g_state.compacted_log);
  }
  const RefusingPort refusing;
  std::vector<std::string> knobs = c.knobs;
  if (c.receiver == Receiver::NeverAnswers) knobs.insert(knobs.end(), {"--outage", "silent=inf", "--away-at-start"});
  ReceiverEmulator emulator(knobs);
  ASSERT_NE(emulator.port(), 0);
  ASSERT_NE(refusing.port(), 0);
  const uint16_t port = c.receiver == Receiver::Refuses ? refusing.port() : emulator.port();
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  write_play_settings(SourceKind::TestTone);
  size_t seen_at_stop = 0;
  {
    WorkerRunner worker(endpoint, 1641);
    if (c.shown_first != nullptr) {
      const auto shown_in_turn = [&] {
        std::vector<std::string> then;
        bool first = false;
        for (const std::string& line : console_lines()) {
          first = first || contains(line, c.shown_first);
          if (first && contains(line, c.shown_then)) then.push_back(line);
        }
        return then;
      };
      ASSERT_EQ(wait_for_count(shown_in_turn, 1, 30000ms).size(), 1u);
    }
    if (c.stop_after != 0) {
      ASSERT_EQ(wait_for_events(emulator, {c.stop_event}, c.stop_after, 30000ms).size(), c.stop_after);
      // What the window showed before the Stop stays; nothing may follow it.
      {
        std::lock_guard<std::mutex> lock(g_state.settings_mutex);
        clear_compacted_log(g_state.compacted_log);
      }
      request_stop(StopSource::UserButton, "test_user_stop");
      seen_at_stop = c.stop_after;
    }
    ASSERT_TRUE(worker.finish(60000ms));
  }
  const std::vector<std::string> console = console_lines();
  const std::vector<std::string> logged = log.lines_with("");
  SCOPED_TRACE("console:\n" + joined(console));

  // The window: the plain line alone names what happened; after a Stop nothing failed.
  const std::vector<std::string> plain = log.texts_with("Playback failed: ");
  if (c.plain_ending == nullptr) {
    EXPECT_TRUE(plain.empty()) << plain.front();
  } else {
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0], "Playback failed: the receiver at " + endpoint + " " + c.plain_ending);
  }
  EXPECT_EQ(count_with(console, "Playback failed: "), plain.size());
  EXPECT_EQ(count_with(console, "Playback aborted"), 0u);
  EXPECT_EQ(count_with(console, kWorkerEnd), 0u);
  if (c.plain_ending == nullptr) {
    EXPECT_TRUE(console.empty());
  } else {
    ASSERT_FALSE(console.empty());
    EXPECT_TRUE(contains(console.back(), plain[0])) << "the plain line is the last the window shows";
  }

  // The log: the line about retries where there were some, and the end, last.
  EXPECT_EQ(count_with(logged, kAbortedLine), c.aborted_logged ? 1u : 0u);
  ASSERT_EQ(count_with(logged, kWorkerEnd), 1u) << joined(logged);
  ASSERT_FALSE(logged.empty());
  EXPECT_TRUE(contains(logged.back(), kWorkerEnd)) << logged.back();
  // A gate that ends the run raises a stop of its own: only the person's is the Stop.
  EXPECT_EQ(contains(logged.back(), "stop_source=UserButton"), c.stop_after != 0) << logged.back();
  if (c.stop_after != 0) {
    EXPECT_EQ(emulator.events({c.stop_event}).size(), seen_at_stop) << "an attempt after the stop";
  }

  // A retry is told only when one follows: every retry line, and every failed
  // connect that names a fresh session's retry, has an attempt after it; the
  // last failed connect names none, and no fresh serializer is armed after it.
  EXPECT_EQ(count_with(logged, kAttemptBegins), c.connects);
  EXPECT_EQ(count_with(logged, kRetryLine), c.connects - 1);
  std::vector<std::string> failed_connects;
  for (const std::string& line : logged) {
    if (contains(line, kFailedConnect)) failed_connects.push_back(line);
  }
  EXPECT_EQ(count_with(failed_connects, "next=fresh_session_retry"), c.connects - 1);
  EXPECT_EQ(count_with(failed_connects, "next=none"), c.last_connect_failed ? 1u : 0u);
  EXPECT_EQ(failed_connects.size(), c.connects - 1 + (c.last_connect_failed ? 1u : 0u));
  size_t last_failed = logged.size();
  for (size_t i = 0; i < logged.size(); ++i) {
    if (contains(logged[i], kFailedConnect)) last_failed = i;
  }
  for (size_t i = last_failed; i < logged.size(); ++i) {
    EXPECT_FALSE(contains(logged[i], kRetryLine) || contains(logged[i], "SESSION_SERIALIZER_BEGIN")) << logged[i];
  }
  if (c.stop_after == 0) {
    EXPECT_EQ(count_with(console, kRetryLine), c.connects - 1);
  }
}

// Two attempts or more, so that the line about retries can be true. A Stop
// in a later attempt follows a pause of 5 s and has another attempt after it,
// so that it lands in the attempt it names, or the pause after that, however
// slow the host.
INSTANTIATE_TEST_SUITE_P(
    Receivers, PlaybackWorkerFirstConnectLines,
    testing::Values(
        FirstConnectCase{"Refused", Receiver::Refuses, {}, "2", nullptr, "100", "", 0,
                         "refused the connection (nothing accepts connections on that port).", true, 2, true},
        FirstConnectCase{"NoAnswer", Receiver::NeverAnswers, {}, "2", "2000", "100", "", 0, "did not answer.", true, 2,
                         true},
        FirstConnectCase{"PairingError", Receiver::Emulator, {"--m4-error", "3"}, "2", nullptr, "100", "", 0,
                         "did not complete pairing (back-off, pair-setup error 3).", true, 2, true},
        // One attempt: a refused PIN is not offered again, so no retry was made.
        FirstConnectCase{"WrongPin", Receiver::Emulator, {"--m4-error", "2"}, "2", nullptr, "100", "", 0,
                         "refused the PIN.", false, 1, true},
        FirstConnectCase{"StopInTheFirstAttemptsWait", Receiver::NeverAnswers, {}, "2", nullptr, "100",
                         "\"event\": \"silent_connection\"", 1, nullptr, false, 1, true},
        FirstConnectCase{"StopInTheSecondAttemptsWait", Receiver::NeverAnswers, {}, "3", "2000", "5000",
                         "\"event\": \"silent_connection\"", 2, nullptr, false, 2, true},
        FirstConnectCase{"StopAfterTheFirstPairingError", Receiver::Emulator, {"--m4-error", "3"}, "2", nullptr, "5000",
                         "\"event\": \"pair_setup_m1\"", 1, nullptr, false, 1, true},
        // Paired, and the receiver does not answer one request of the stream's set-up.
        FirstConnectCase{"StopInTheSetup1Wait", Receiver::Emulator, {"--silent", "setup1"}, "2", nullptr, "100",
                         "\"event\": \"silent_instead_of_answer\"", 1, nullptr, false, 1, false},
        FirstConnectCase{"StopInTheSetup2Wait", Receiver::Emulator, {"--silent", "setup2"}, "2", nullptr, "100",
                         "\"event\": \"silent_instead_of_answer\"", 1, nullptr, false, 1, false},
        FirstConnectCase{"StopInTheRecordWait", Receiver::Emulator, {"--silent", "record"}, "2", nullptr, "100",
                         "\"event\": \"silent_instead_of_answer\"", 1, nullptr, false, 1, false},
        // Paired, and SETUP goes unanswered on every set-up: the set-up's own line, not the gate's.
        FirstConnectCase{"Setup1NeverAnswered", Receiver::Emulator, {"--silent", "setup1"}, "2", "2000", "100", "", 0,
                         "did not answer SETUP.", false, 1, false},
        // A Stop in the GET /info or the pairing of the attempt after a failed pairing.
        FirstConnectCase{"StopInTheSecondInfoWait", Receiver::Emulator,
                         {"--m4-error", "3", "--m4-error-times", "1", "--plain-late", "info=30"}, "3", nullptr, "100",
                         "\"uri\": \"/info\"", 2, nullptr, false, 2, true},
        FirstConnectCase{"StopInTheSecondPairingWait", Receiver::Emulator,
                         {"--m4-error", "3", "--m4-error-times", "1", "--plain-late", "pair_setup=30"}, "3", nullptr,
                         "100", "\"uri\": \"/pair-setup\"", 3, nullptr, false, 2, true},
        // A Stop in the GET /info of the reconnect that tries the set-up again.
        FirstConnectCase{"StopInTheSetupRetrysInfoWait", Receiver::Emulator,
                         {"--silent", "setup1", "--plain-late", "info=30"}, "2", "2000", "100", "\"uri\": \"/info\"",
                         2, nullptr, false, 1, false},
        // A Stop in the pause before the set-up's next attempt, once the window shows the
        // old session closed and a fresh one armed.
        FirstConnectCase{"StopInThePauseAfterARefusedSetup1", Receiver::Emulator, {"--status", "setup1=503"}, "2",
                         nullptr, "20000", "\"method\": \"SETUP\"", 1, nullptr, false, 1, false,
                         "RC2A_SHADOW_FINAL", "SESSION_SERIALIZER_BEGIN"},
        // The set-up's other ends: a status, a SETUP2 never answered, a refused RECORD.
        FirstConnectCase{"Setup1Refused", Receiver::Emulator, {"--status", "setup1=503"}, "2", nullptr, "100", "", 0,
                         "answered SETUP with status 503 (Service Unavailable).", false, 1, false},
        FirstConnectCase{"Setup2NeverAnswered", Receiver::Emulator, {"--silent", "setup2"}, "2", "2000", "100", "", 0,
                         "did not answer SETUP.", false, 1, false},
        FirstConnectCase{"RecordRefused", Receiver::Emulator, {"--status", "record=500"}, "2", nullptr, "100", "", 0,
                         "answered RECORD with status 500 (Internal Server Error).", false, 1, false}),
    [](const testing::TestParamInfo<FirstConnectCase>& info) { return std::string(info.param.name); });

}  // namespace
