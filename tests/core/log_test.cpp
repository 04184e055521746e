/*
 * Checks which lines reach the console store, stdout and the runtime log file, and what time stamp
 * they carry. Tests send text through the logging entry points, then read it back with
 * console_lines() or from the file in the temporary directory. The filters are tested twice: first
 * with tables of whole lines, then word by word from the lists further down. The runtime log
 * switch and the transport flags are process-wide, so LogTest resets them around each test. The
 * rotation counter has no reset here, so the rotation test first has to find where it stands.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "core/clock.h"
#include "crash_log_support.h"
#include "test_console.h"

namespace {

// Every test starts with an empty console store, the runtime log off, no
// verbose switch and fresh transport flags, in a temporary directory.
class LogTest : public testing::Test {
 protected:
  // Several tests call this again in mid-test to empty the store between steps, so it must stay
  // repeatable. It leaves the runtime log switch and the environment as they are, which those
  // tests depend on.
  void SetUp() override {
    core_test::attach_test_console();
    g_transport_chain_seen = false;
    g_transport_pass_shown = false;
  }
  // Runs even when a failed ASSERT left the test early with the switch on, and before the members
  // are destroyed, so logging to the file stops while the temporary directory still exists.
  void TearDown() override { g_runtime_diag_log_enabled = false; }
  std::vector<std::string> console_lines() { return core_test::test_console_lines(test_console_); }

  // Bound once, while SetUp() attaches again later: console_lines() works only because each attach
  // hands back this same object.
  core_test::TestConsole& test_console_ = core_test::attach_test_console();

  duv_test::ScopedTempCwd cwd_;
  // These three keep switches set in the caller's environment from changing the results. A test
  // that wants a switch on puts a local ScopedEnv over them, which ends before these do.
  duv_test::ScopedEnv console_{"ZEVADEZ_CONSOLE_LOG", nullptr};
  duv_test::ScopedEnv verbose_{"ZEVADEZ_VERBOSE", nullptr};
  duv_test::ScopedEnv gui_verbose_{"ZEVADEZ_GUI_VERBOSE_LOG", nullptr};
};

TEST_F(LogTest, StampHoldsEveryKeyInOrderFromOneClockReading) {
  // The expression is anchored at both ends, so an extra, missing or reordered key fails. The
  // leading space belongs to the stamp, which lets it be appended directly to a line.
  static const std::regex stamp(
      R"(^ log_utc=(\S+) log_unix_ns=(\d+) log_steady_ns=(-?\d+) log_qpc=(\d+) log_qpc_freq=(\d+) log_qpc_us=(\d+))"
      R"( log_ntp_sec=(\d+) log_ntp_frac=(\d+) log_ntp64=0x([0-9a-f]+) log_stamp_source=system_clock_ns_plus_qpc$)");
  std::smatch m;
  const std::string text = format_log_stamp();
  ASSERT_TRUE(std::regex_match(text, m, stamp)) << text;
  // The UTC and NTP fields are recomputed from this one value, and the microseconds from the
  // logged counter. Fields taken from separate clock readings would disagree.
  const uint64_t unix_ns = std::stoull(m[2]);
  EXPECT_EQ(unix_ns % 100, 0u);
  EXPECT_EQ(m[1].str(), format_utc_ns(unix_ns));
  EXPECT_EQ(std::stoll(m[5]), 10000000);
  EXPECT_EQ(std::stoull(m[6]), std::stoull(m[4]) / 10);
  const uint64_t ntp_sec = unix_ns / 1000000000 + 2208988800ULL;
  // Multiplying by 2^32 only changes the exponent of the double, so the product is exact and just
  // the division rounds; the cast then cuts the rest. 500,000,000 ns give 2147483648.
  const auto ntp_frac = static_cast<uint64_t>(static_cast<double>(unix_ns % 1000000000) * 4294967296.0 / 1e9);
  EXPECT_EQ(std::stoull(m[7]), ntp_sec);
  EXPECT_EQ(std::stoull(m[8]), ntp_frac);
  // The width 8 is a minimum: two 64-bit values can take 16 digits each, so up to 33 characters
  // with the terminator.
  char ntp64[40];
  std::snprintf(ntp64, sizeof ntp64, "%08llx%08llx", static_cast<unsigned long long>(ntp_sec),
                static_cast<unsigned long long>(ntp_frac));
  EXPECT_EQ(m[9].str(), ntp64);
}

struct StampCase {
  const char* text;
  bool stamped;
};

class AppendStampTest : public testing::TestWithParam<StampCase> {};

// A line that already has a stamp must come back unchanged, byte for byte; the others keep their
// text in front of the new stamp.
TEST_P(AppendStampTest, StampsOnlyLinesWithoutAStamp) {
  const std::string out = append_log_stamp(GetParam().text);
  if (GetParam().stamped) {
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(out.rfind(std::string(GetParam().text) + " log_utc=", 0), 0u) << out;
    EXPECT_TRUE(out.ends_with(" log_stamp_source=system_clock_ns_plus_qpc"));
  } else {
    EXPECT_EQ(out, GetParam().text);
  }
}

// One stamp key together with its equals sign is enough to count as stamped. "log_unix_ns 5" lacks
// the sign and gets a stamp, and so does an empty line.
INSTANTIATE_TEST_SUITE_P(Lines, AppendStampTest,
                         testing::Values(StampCase{"", true}, StampCase{"zeVAdez X: a=1", true},
                                         StampCase{"X: log_unix_ns=5", false}, StampCase{"X: log_ntp64=0x1", false},
                                         StampCase{"X: log_unix_ns 5", true}));

// Stamping twice must equal stamping once, so a line that passes through more than one logging
// step keeps its first time.
TEST_F(LogTest, RestampingAStampedLineAddsNothing) {
  const std::string once = append_log_stamp("GUI_STATUS: a=1");
  EXPECT_EQ(append_log_stamp(once), once);
}

// The two flags tell whether the same text is stored when it comes through log_line and through
// log_hot_path_line.
struct SinkCase {
  const char* name;
  const char* text;
  bool via_log_line;
  bool via_hot_path;
};

// The fixture takes its console and environment from LogTest, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second testing::Test base.
class LogSinkFilterTest : public LogTest, public testing::WithParamInterface<SinkCase> {};

// With the GUI verbose switch every line that passes the drop rules is stored.
TEST_P(LogSinkFilterTest, DropsNoiseAndHotPathLinesUnlessTheyHoldAnErrorWord) {
  duv_test::ScopedEnv verbose("ZEVADEZ_GUI_VERBOSE_LOG", "1");
  log_line(GetParam().text);
  EXPECT_EQ(console_lines().size(), GetParam().via_log_line ? 1u : 0u);
  log_hot_path_line(GetParam().text);
  // The store is not emptied between the two calls, so this count includes the line stored by the
  // first one.
  EXPECT_EQ(console_lines().size(), (GetParam().via_log_line ? 1u : 0u) + (GetParam().via_hot_path ? 1u : 0u));
}

// A noise tag drops the line on both paths, while a hot-path word matters only to
// log_hot_path_line. An error word rescues the line in either case. Matching is case-sensitive:
// "error" does not rescue a noise line, and "rtp_send" is not a hot-path word.
INSTANTIATE_TEST_SUITE_P(
    Lines, LogSinkFilterTest,
    testing::Values(SinkCase{"HealthLine", "AUDIO_RENDER_HEALTH_1S: frames=1", false, false},
                    SinkCase{"HealthLineWithFail", "AUDIO_RENDER_HEALTH_1S: FAIL frames=0", true, true},
                    SinkCase{"ProofLineLowerCaseError", "M15_FULL_STREAM_PCM_QUALITY_FINAL: error", false, false},
                    SinkCase{"ProofLineWithCrash", "M13_RECEIVER_VOLUME_SET_PARAMETER_OK CRASH", true, true},
                    SinkCase{"HotPathWord", "duVUrav RTP_SEND: seq=1", true, false},
                    SinkCase{"HotPathWordWithError", "duVUrav RTP_SEND: ERROR seq=1", true, true},
                    SinkCase{"HotPathWordLowerCase", "duVUrav rtp_send: seq=1", true, true},
                    SinkCase{"Pt84", "M4 FIRST_PT84_TX: true", true, false},
                    SinkCase{"Plain", "zeVAdez STOP_SOURCE: a=1", true, true}),
    [](const testing::TestParamInfo<SinkCase>& info) { return std::string(info.param.name); });

struct ConsoleCase {
  const char* name;
  const char* text;
  bool stored;
};

class ConsoleFilterTest : public LogTest, public testing::WithParamInterface<ConsoleCase> {};

// With all switches off the line needs a console keyword. A stored line also has to carry its
// stamp.
TEST_P(ConsoleFilterTest, StoresOnlyKeywordLinesWithoutVerboseSwitches) {
  log_line(GetParam().text);
  const std::vector<std::string> lines = console_lines();
  ASSERT_EQ(lines.size(), GetParam().stored ? 1u : 0u);
  if (GetParam().stored) {
    EXPECT_TRUE(lines[0].starts_with(std::string(GetParam().text) + " log_utc="));
  }
}

// Keywords match anywhere in the line and by exact case: "WSA=10054" is found through its first
// three letters, while "error" in small letters is not a keyword.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConsoleFilterTest,
    testing::Values(ConsoleCase{"GuiStatus", "GUI_STATUS: ready", true},
                    ConsoleCase{"Wsa", "duVUrav SEND: WSA=10054", true},
                    ConsoleCase{"PlaybackFinished", "Playback worker finished", true},
                    ConsoleCase{"LastKeyword", "zeVAdez WIP016H11H_LOG_TIMESTAMP_POLICY: x=1", true},
                    ConsoleCase{"NoKeyword", "zeVAdez STOP_SOURCE: source=UserButton", false},
                    ConsoleCase{"LowerCaseError", "zeVAdez X: error", false}),
    [](const testing::TestParamInfo<ConsoleCase>& info) { return std::string(info.param.name); });

TEST_F(LogTest, VerboseSwitchesStoreEveryLineAndConsoleSwitchesWriteStdout) {
  const char* switches[] = {"ZEVADEZ_VERBOSE", "ZEVADEZ_CONSOLE_LOG", "ZEVADEZ_GUI_VERBOSE_LOG"};
  for (const char* name : switches) {
    // Empties the store, so that each switch is judged by its own two lines.
    SetUp();
    // A word such as "Debug" has to turn a switch on just as "1" does in the other tests.
    duv_test::ScopedEnv on(name, "Debug");
    testing::internal::CaptureStdout();
    log_line("zeVAdez PLAIN: a=1");
    log_hot_path_line("zeVAdez HOT: b=2");
    // Ends the capture before anything is checked; gtest allows one stdout capture at a time, and
    // the next round starts another.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console_lines().size(), 2u) << name;
    // The GUI switch widens only what the console stores; the other two also print to stdout.
    const bool to_stdout = std::string_view(name) != "ZEVADEZ_GUI_VERBOSE_LOG";
    EXPECT_EQ(out.starts_with("zeVAdez PLAIN: a=1 log_utc="), to_stdout) << name << ": " << out;
    // The hot-path line is in the store, as the count of 2 shows, but must not be printed under
    // any of the switches.
    EXPECT_EQ(out.find("HOT"), std::string::npos) << name;
  }
}

// The first PASS line after the chain line is replaced by the two canonical lines, and later ones
// are swallowed. The four stored lines are the early PASS, the chain, and the two summary lines;
// "again" adds none.
TEST_F(LogTest, TransportPassIsSummarisedOncePerSession) {
  const std::string chain = std::string(kCanonicalChainLine) + " packets=10 bytes=100";
  log_line("TRANSPORT_RESULT: PASS early");
  EXPECT_EQ(console_lines().size(), 1u);  // before the chain: a plain keyword line
  log_line(chain);
  log_line("TRANSPORT_RESULT: PASS. M1-M10 transport gates are true.");
  log_line("TRANSPORT_RESULT: PASS. again");
  const std::vector<std::string> lines = console_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[1].starts_with(chain));
  // Full equality, not a prefix test: the summary lines are stored without a time stamp.
  EXPECT_EQ(lines[2], kCanonicalChainLine);
  EXPECT_EQ(lines[3], kCanonicalResultLine);
}

// A single text may both complete the chain and report the pass. The summary comes first, then the
// whole text as one stored entry, with its line break inside.
TEST_F(LogTest, ChainAndPassInOneTextAddSummaryAndVerboseKeepsTheText) {
  duv_test::ScopedEnv verbose("ZEVADEZ_GUI_VERBOSE_LOG", "1");
  const std::string text = std::string(kCanonicalChainLine) + " packets=1\r\nTRANSPORT_RESULT: PASS. proof";
  log_line(text);
  const std::vector<std::string> lines = console_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kCanonicalChainLine);
  EXPECT_EQ(lines[1], kCanonicalResultLine);
  EXPECT_TRUE(lines[2].starts_with(text));
}

TEST_F(LogTest, RuntimeLogIsWrittenOnlyWhileEnabledWithFilePrefix) {
  log_line("zeVAdez BEFORE: a=1");
  EXPECT_FALSE(std::filesystem::exists(kRuntimeDiagLogName));
  g_runtime_diag_log_enabled = true;
  log_line("zeVAdez DURING: a=1");
  log_section_header("Section");
  g_runtime_diag_log_enabled = false;
  log_line("zeVAdez AFTER: a=1");
  const std::vector<std::string> lines = duv_test::file_lines(kRuntimeDiagLogName);
  // Only the line and the section header sent while the switch was on are in the file; the lines
  // before and after it left no trace.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(duv_test::unprefixed(lines[0]).starts_with("zeVAdez DURING: a=1 log_utc=")) << lines[0];
  EXPECT_TRUE(duv_test::unprefixed(lines[1]).starts_with("=== Section === log_utc=")) << lines[1];
}

// Opening in append mode creates the file if it is missing without emptying it, because
// resize_file needs an existing file. The size may grow or shrink, so a log that went over a limit
// can be set back to it exactly.
void make_runtime_log_of_size(uintmax_t size) {
  std::ofstream(kRuntimeDiagLogName, std::ios::app).close();
  std::filesystem::resize_file(kRuntimeDiagLogName, size);
}

// Writes lines until the oversized log is rotated; returns how many it took.
int lines_until_rotation(int limit) {
  // The rotated file must not exist at the start, or the first line would already seem to have
  // caused a rotation. A result of -1 means that none of the lines did.
  for (int i = 1; i <= limit; ++i) {
    log_line("zeVAdez FILL: i=" + std::to_string(i));
    if (std::filesystem::exists(kRuntimeDiagLogPrevious)) return i;
  }
  return -1;
}

TEST_F(LogTest, RotationTestRunsEvery128thLineAndNeedsSixteenMebibytes) {
  g_runtime_diag_log_enabled = true;
  // One of any 128 consecutive lines is tested for size. The loop stops right after that line, so
  // from here on the position of the counter is known.
  make_runtime_log_of_size(16777216);
  // The rotation counter lives for the whole process: find its phase first.
  ASSERT_GE(lines_until_rotation(128), 1);
  // At least, not exactly: lines written during the search were added to the log before it was
  // moved away.
  EXPECT_GE(std::filesystem::file_size(kRuntimeDiagLogPrevious), 16777216u);
  // The line that triggers the rotation is written after the move, so it is the only one in the
  // new log.
  EXPECT_EQ(duv_test::file_lines(kRuntimeDiagLogName).size(), 1u);
  // lines_until_rotation() looks for this file, so it has to go before the next search.
  std::filesystem::remove(kRuntimeDiagLogPrevious);

  // The 127 lines after a tested line are not tested, however large the log.
  make_runtime_log_of_size(16777216);
  EXPECT_EQ(lines_until_rotation(127), -1);
  // The 128th is tested: exactly 16777215 bytes is not rotated.
  make_runtime_log_of_size(16777215);
  // The size is set again just before the tested line, since the 127 lines before it made the log
  // grow. One byte under the limit must not rotate.
  EXPECT_EQ(lines_until_rotation(1), -1);
  // These 127 untested lines bring the counter back to the point where the next line is tested.
  EXPECT_EQ(lines_until_rotation(127), -1);
  make_runtime_log_of_size(16777216);
  // The limit itself counts as too large: exactly 16777216 bytes rotate on the first line.
  EXPECT_EQ(lines_until_rotation(1), 1);
}

TEST_F(LogTest, RuntimeLogFailuresNeverReachTheCaller) {
  // A directory with the log's name makes opening the file fail. The test passes if log_line
  // returns normally and leaves the directory alone.
  std::filesystem::create_directory(kRuntimeDiagLogName);
  g_runtime_diag_log_enabled = true;
  log_line("zeVAdez X: a=1");
  EXPECT_TRUE(std::filesystem::is_directory(kRuntimeDiagLogName));
}

TEST_F(LogTest, ConcurrencyManyThreadsLogWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  g_runtime_diag_log_enabled = true;
  // Sends each line to the console store as well, so the threads compete for both destinations.
  duv_test::ScopedEnv verbose("ZEVADEZ_GUI_VERBOSE_LOG", "1");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        log_line("zeVAdez CONCURRENT: thread=" + std::to_string(t) + " i=" + std::to_string(i));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> lines = duv_test::file_lines(kRuntimeDiagLogName);
  // 8 threads with 200 lines each must give 1600 lines. They stay far below the rotation size, so
  // none can have moved to the other file.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // Both ends of each line are checked: two writes mixed into each other would spoil the start or
  // the end of some line.
  for (const std::string& line : lines) {
    ASSERT_TRUE(duv_test::unprefixed(line).starts_with("zeVAdez CONCURRENT: thread=")) << line;
    ASSERT_TRUE(line.ends_with("log_stamp_source=system_clock_ns_plus_qpc")) << line;
  }
  std::lock_guard<std::mutex> lock(test_console_.lock);
  // The store is held to a budget, so this checks the limit and does not expect all 1600 lines to
  // be there.
  EXPECT_LE(test_console_.store.total, test_console_.store.budget);
  EXPECT_FALSE(test_console_.store.lines.empty());
}

// The words that decide a line's class: each one alone must move a line that
// lacks it into its class, so a misspelt or missing entry shows.
const std::vector<std::string> kErrorWords = {"ERROR", "FAIL", "ABORT", "EXCEPTION", "UNAVAILABLE", "CRASH"};

// No tag contains an error word. One that did would rescue its own line and could never count as
// noise.
const std::vector<std::string> kNoiseTags = {
    "AUDIO_RENDER_HEALTH_1S",           "M11_RENDER_CONTINUITY_PROOF",       "M13_RECEIVER_VOLUME_SET_PARAMETER_OK",
    "M14_LOCAL_ALAC_DECODE_AUDIBLE_WAV_OK", "M15_FULL_STREAM_PCM_QUALITY_PROOF", "M15_FULL_STREAM_PCM_QUALITY_FINAL",
    "RENDER_CONTINUITY_RESULT",         "RECEIVER_VOLUME_RESULT",            "LOCAL_ALAC_DECODE_RESULT",
    "PCM_QUALITY_RESULT"};

// No word here contains another one or an error word, so each test line is dropped because of its
// own entry alone.
const std::vector<std::string> kHotPathWords = {
    "RTP_TRACE",     "RTP_PACKET",    "RTP_SEND",        "SENDTO",       "ALAC_LANE_PACKET",
    "QOALAC_PACKET", "AG0_APPLE_ORACLE_COMPARE",         "AG0_APPLE_ORACLE_PACKET",
    "PACKET_DUMP",   "SENDER_THREAD", "AUDIO_WORKER",    "HOMEPOD_SPSC", "DDR_READER",
    "PT84",          "PT85",          "PT86",            "MASTER_CLOCK_GRAPH_HEALTH_1S",
    "RECEIVER_PLL_1S"};

// Case matters, so "Playback aborted" needs its own entry: ABORT does not match it.
const std::vector<std::string> kGuiKeywords = {"BUILD_BANNER",
                                               "ALAC_BACKEND_DROPDOWN_READY",
                                               "ALAC_BACKEND_MODE_SELECTED",
                                               "HOTPATH_LOG_TOGGLE",
                                               "CONSOLE_LOG_",
                                               "PLAY_UI_PROFILE_CAPTURED",
                                               "RC2A5_SOURCE_CAPTURE_ORDER",
                                               "RC2A_SHADOW_SESSION_START",
                                               "RC2A_SHADOW_FINAL",
                                               "GUI_STATUS",
                                               "SYSVAD_DDR",
                                               "M1_M10_TRANSPORT_CHAIN",
                                               "TRANSPORT_RESULT",
                                               "RENDER_EXTENSION_RESULT",
                                               "Playback worker finished",
                                               "ACCEPTANCE_RESULT: PASS",
                                               "ACCEPTANCE_RESULT: FAIL",
                                               "M1-M10",
                                               "SESSION_HEALTH_FINAL",
                                               "STRICT_PATH_GUARD_ABORT",
                                               "SETUP_RECORD_ABORT",
                                               "Playback aborted",
                                               "AUDIO_WORKER_EXCEPTION",
                                               "UNHANDLED",
                                               "TERMINATE_HANDLER",
                                               "CRASH",
                                               "ERROR",
                                               "FAIL",
                                               "ABORT",
                                               "WSA",
                                               "RTP_TRACE_STEP_08_SENDTO_OK_FIRST_PACKET",
                                               "AG0_APPLE_ORACLE_RUNTIME_BEGIN",
                                               "AG0_APPLE_ORACLE_EXIT",
                                               "AG0_FULLCHAIN_TRANSITION",
                                               "packet_mode=escape_fallback reason=oracle_mismatch",
                                               "fallback_reason=oracle_mismatch",
                                               "oracle_no_mismatch_so_far=false",
                                               "daZOREzid_OracleLMQGold",
                                               "WIP016H11H_1000HZ_100S_USER_PROMPT",
                                               "WIP016H11H_1000HZ_100S_PROGRESS",
                                               "WIP016H11H_1000HZ_100S_PURE_TONE_TEST_RESULT",
                                               "WIP016H11H_LOG_TIMESTAMP_POLICY"};

TEST_F(LogTest, EveryNoiseTagDropsALineAndEveryErrorWordKeepsIt) {
  // Shows that the filler is not noise by itself, so the results below come from the tag.
  EXPECT_FALSE(is_noisy_proof_line("zz zz"));
  for (const std::string& tag : kNoiseTags) {
    EXPECT_TRUE(is_noisy_proof_line("zz " + tag + " zz")) << tag;
    // Each tag is paired with each error word, so one missing word fails for all the tags.
    for (const std::string& word : kErrorWords) EXPECT_FALSE(is_noisy_proof_line(tag + " " + word)) << tag << word;
  }
}

TEST_F(LogTest, EveryHotPathWordDropsAHotPathLineUnlessAnErrorWordIsThere) {
  duv_test::ScopedEnv verbose("ZEVADEZ_GUI_VERBOSE_LOG", "1");
  log_hot_path_line("zz zz");
  // The filler line is stored, which proves that an empty store below is the work of the hot-path
  // word and not of some other filter.
  EXPECT_EQ(console_lines().size(), 1u) << "a hot-path line without a hot-path word";
  for (const std::string& word : kHotPathWords) {
    // The store is emptied before each line, here and in the inner loop, so that the counts stay 0
    // or 1.
    SetUp();
    log_hot_path_line("zz " + word + " zz");
    EXPECT_TRUE(console_lines().empty()) << word;
    for (const std::string& error : kErrorWords) {
      SetUp();
      log_hot_path_line("zz " + word + " " + error);
      EXPECT_EQ(console_lines().size(), 1u) << word << " " << error;
    }
  }
}

TEST_F(LogTest, EveryGuiKeywordAloneTakesALineToTheConsole) {
  log_line("zz zz");
  EXPECT_TRUE(console_lines().empty()) << "a line without a keyword";
  for (const std::string& keyword : kGuiKeywords) {
    // Besides the store this resets the transport flags, so a transport keyword tried earlier
    // cannot influence the lines that follow.
    SetUp();
    log_line("zz " + keyword + " zz");
    EXPECT_EQ(console_lines().size(), 1u) << keyword;
  }
}

// A line a person reads reaches the console whatever its words; the lines of
// attempts that repeat reach it only while it shows every line, even with a
// keyword; both reach the runtime log like any line.
struct EntryCase {
  // Each case couples a text with the function it is sent through. The same text may appear with
  // two functions, which shows that the entry point decides and not the words.
  const char* name;
  void (*entry)(const std::string&);
  const char* text;
  bool stored_quiet;    // no verbose switch
  bool stored_verbose;  // ZEVADEZ_GUI_VERBOSE_LOG
};
// gtest finds this by the type's namespace and uses it to print the parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.name; }

class LogEntryTest : public LogTest, public testing::WithParamInterface<EntryCase> {};

TEST_P(LogEntryTest, TheConsoleKeepsPlainLinesAlwaysAndRepeatedAttemptsOnlyWhenVerbose) {
  const EntryCase& c = GetParam();
  g_runtime_diag_log_enabled = true;
  c.entry(c.text);
  EXPECT_EQ(console_lines().size(), c.stored_quiet ? 1u : 0u);
  {
    duv_test::ScopedEnv verbose("ZEVADEZ_GUI_VERBOSE_LOG", "1");
    // Empties the store for the second count but leaves the runtime log on, so both calls write to
    // the same file.
    SetUp();
    c.entry(c.text);
    EXPECT_EQ(console_lines().size(), c.stored_verbose ? 1u : 0u);
  }
  g_runtime_diag_log_enabled = false;
  const std::string file = duv_test::read_file_text(kRuntimeDiagLogName);
  size_t lines = 0;
  // Counts occurrences of the text itself, so neither the prefix nor the stamp matters; starting
  // at + 1 moves past the last match.
  for (size_t at = file.find(c.text); at != std::string::npos; at = file.find(c.text, at + 1)) ++lines;
  // One line comes from the quiet call and one from the verbose call, whether or not the console
  // stored them.
  EXPECT_EQ(lines, 2u) << file;
}

// The COLD_BOOTSTRAP_FAIL text holds the keyword FAIL: log_line stores it even without a switch,
// log_diagnostic_line only with one. The reconnect text has no keyword, so log_plain_line keeps it
// and log_line does not.
INSTANTIATE_TEST_SUITE_P(
    Entries, LogEntryTest,
    testing::Values(EntryCase{"PlainLine", &log_plain_line, "Reconnecting to the receiver at 192.0.2.5:7000 ...", true,
                              true},
                    EntryCase{"PlainLineWithoutAnyKeyword", &log_plain_line, "Playback failed: the file is gone.",
                              true, true},
                    EntryCase{"DiagnosticLineWithAKeyword", &log_diagnostic_line,
                              "duVUrav WIP016H4_COLD_BOOTSTRAP_FAIL: attempt=7", false, true},
                    EntryCase{"KeywordLine", &log_line, "duVUrav WIP016H4_COLD_BOOTSTRAP_FAIL: attempt=7", true,
                              true},
                    EntryCase{"LineWithoutKeyword", &log_line, "Reconnecting to the receiver at 192.0.2.5:7000 ...",
                              false, true}),
    [](const testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

}  // namespace
