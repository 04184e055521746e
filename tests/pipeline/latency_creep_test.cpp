// Latency-creep records: settings, anomaly reasons, summary and final rows read
// back with a CSV reader, the header and schema written once.
#include "pipeline/latency_creep.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/line_check.h"
#include "support/test_support.h"

namespace {
using fsm_test::read_csv;
constexpr int64_t kSecond = 1'000'000'000;
// Epoch-sized nanoseconds, about 1.7e18, still fit in int64_t, and the tests expect every digit
// back from the CSV, so a writer that went through a double would show.
constexpr int64_t kT0 = 1'700'000'000LL * kSecond;

// One text for the environment variable and the window length it must give; nullptr stands for a
// variable that is not set.
struct SettingCase {
  const char* value;
  uint64_t summary_sec;
};

class LatCreepSettings : public ::testing::TestWithParam<SettingCase> {};

TEST_P(LatCreepSettings, SummaryWindowHasAFloorAndADefault) {
  duv_test::ScopedEnv env("DUVURAV_LATCREEP_SUMMARY_SEC", GetParam().value);
  EXPECT_EQ(read_latcreep_settings().summary_sec, GetParam().summary_sec);
}

// "2" is lifted to the floor of 5 and "17" passes unchanged. Zero is not lifted to the floor: like
// a negative number, plain text or no variable at all, it gives the default of 60.
INSTANTIATE_TEST_SUITE_P(Values, LatCreepSettings,
                         ::testing::Values(SettingCase{"2", 5}, SettingCase{"0", 60}, SettingCase{"-1", 60},
                                           SettingCase{"abc", 60}, SettingCase{nullptr, 60}, SettingCase{"17", 17}));

// The detail interval has the same floor, so 3 reads as 5. Everything below it is a default, which
// holds only while the surrounding environment sets none of those variables.
TEST(LatCreepSettingsDefaults, ThresholdsAndFullLog) {
  duv_test::ScopedEnv full("DUVURAV_LATCREEP_FULL_LOG", "1");
  duv_test::ScopedEnv detail("DUVURAV_LATCREEP_DETAIL_SEC", "3");
  const LatencyCreepSettings s = read_latcreep_settings();
  EXPECT_TRUE(s.full_log);
  EXPECT_EQ(s.detail_sec, 5u);
  EXPECT_EQ(s.startup_detail_sec, 60u);
  EXPECT_EQ(s.p95_warn_us, 130000u);
  EXPECT_EQ(s.p95_hard_us, 250000u);
  EXPECT_EQ(s.max_hard_us, 500000u);
  EXPECT_EQ(s.rtp_late_burst, 25u);
  EXPECT_EQ(s.rtp_max_late_warn_us, 10000u);
}

struct AnomalyCase {
  const char* label;
  LatencyCreepLive live;
  std::string notes;  // "ok" for a normal second
};

// Starts from ages of 20 ms and 30 ms, far below the thresholds of 130 ms and 500 ms, so whatever
// reason a case reports comes from its own edit.
LatencyCreepLive live_with(std::function<void(LatencyCreepLive&)> edit) {
  LatencyCreepLive live;
  live.source_age_p95_us = 20000;
  live.source_age_max_us = 30000;
  edit(live);
  return live;
}

class LatCreepAnomaly : public ::testing::TestWithParam<AnomalyCase> {};

TEST_P(LatCreepAnomaly, ReasonJoinsEveryConditionInOrder) {
  duv_test::ScopedTempCwd cwd;
  LatencyCreepWindow w;
  // The window opens on a default reading and each case changes only some fields of the next one,
  // so a total set by a case is also its change since the start: one trim event is enough for
  // "trim_changed". Default settings are passed in directly, which keeps the environment out of
  // the result.
  start_latcreep_window(w, LatencyCreepSettings{}, kT0, LatencyCreepLive{});
  const bool anomalous = note_latcreep_window(w, GetParam().live, kT0 + kSecond, 10.0, 1, 1);
  EXPECT_EQ(anomalous, GetParam().notes != "ok");
  EXPECT_EQ(w.notes, GetParam().notes);
}

// Several values sit exactly on their threshold (130000, 500000, 25, 10000) because the
// comparisons include the bound. The prefix "anomaly" comes once, followed by each reason.
INSTANTIATE_TEST_SUITE_P(
    Conditions, LatCreepAnomaly,
    ::testing::Values(
        AnomalyCase{"Normal", live_with([](auto&) {}), "ok"},
        AnomalyCase{"P95AtWarn", live_with([](auto& l) { l.source_age_p95_us = 130000; }), "anomaly_p95_ge_warn"},
        AnomalyCase{"InvalidAndAboveBoth", live_with([](auto& l) {
                      l.source_age_signal_valid = false;
                      // 300000 passes both the warning at 130000 and the hard limit at 250000, and
                      // both are named: the hard reason does not replace the warning.
                      l.source_age_p95_us = 300000;
                    }),
                    "anomaly_source_age_signal_invalid_p95_ge_warn_p95_ge_hard"},
        AnomalyCase{"MaxHard", live_with([](auto& l) { l.source_age_max_us = 500000; }), "anomaly_max_ge_hard"},
        AnomalyCase{"TrimAndReset", live_with([](auto& l) {
                      l.trim_events_total = 1;
                      l.rtp_reset_events_total = 2;
                    }),
                    "anomaly_trim_changed_rtp_reset"},
        AnomalyCase{"LateBurstAndLateness", live_with([](auto& l) {
                      l.rtp_late_events_total = 25;
                      l.rtp_max_late_us = 10000;
                    }),
                    "anomaly_rtp_late_burst_rtp_max_late_warn"}),
    [](const auto& info) { return info.param.label; });

// Follows one window from start through five one-second readings to its automatic SUMMARY, then
// writes a FINAL row over the empty window that is left. Reading the file back also proves that
// neither the header nor the rows break the CSV.
TEST(LatCreepRecords, SummaryWhenDueAndFinalRowReadBack) {
  duv_test::ScopedTempCwd cwd;
  write_latcreep_csv_header();
  LatencyCreepSettings settings;
  settings.summary_sec = 5;
  LatencyCreepWindow w;
  LatencyCreepLive live;
  // Two trims already stand in the reading that opens the window, so the SUMMARY must show a delta
  // of 0 although the total is 2.
  live.trim_events_total = 2;
  // The comma would split the row into an extra column; it must come back as a semicolon.
  live.last_trim_action = "soft,trim";
  start_latcreep_window(w, settings, kT0, live);
  // Values grow linearly so the aggregates are easy to check: p50 runs 1000 to 5000 and averages
  // 3000, p95 runs 2000 to 10000 and averages 6000, the maximum age ends at 15000, and the backlog
  // runs 10 to 50 with an average of 30.
  for (int s = 1; s <= 5; ++s) {
    live.source_age_p50_us = 1000.0 * s;
    live.source_age_p95_us = static_cast<uint64_t>(2000 * s);
    live.source_age_max_us = static_cast<uint64_t>(3000 * s);
    (void)note_latcreep_window(w, live, kT0 + s * kSecond, 10.0 * s, static_cast<uint64_t>(s), 7);
  }
  EXPECT_EQ(w.samples, 0u) << "the fifth second wrote the SUMMARY row and reset the window";
  write_latcreep_record(w, live, "SUMMARY", kT0 + 9 * kSecond);  // empty window: no row
  // Unlike SUMMARY, FINAL is written even with no samples, so a session's end leaves a row.
  write_latcreep_record(w, live, "FINAL", kT0 + 11 * kSecond);
  const auto rows = read_csv(duv_test::read_file_text(cwd.path() / kLatCreepCsvName));
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_EQ(rows[0].size(), 35u);
  EXPECT_EQ(rows[0][0], "epoch_unix_ns_qpc_calibrated");
  EXPECT_EQ(rows[0][34], "notes");
  for (const auto& row : rows) ASSERT_EQ(row.size(), 35u);
  // Finds a cell by its header name, so these checks do not depend on column order. An unknown
  // name yields a text that no expectation matches, and the failure then names the column.
  auto col = [&rows](size_t r, const std::string& name) {
    for (size_t c = 0; c < rows[0].size(); ++c) {
      if (rows[0][c] == name) return rows[r][c];
    }
    return std::string("<no column ") + name + ">";
  };
  EXPECT_EQ(col(1, "event"), "SUMMARY");
  EXPECT_EQ(col(1, "build"), "duVUrav_RC3A_COUNTER_FORENSICS_AND_FILE_FSM_CLEANUP");
  EXPECT_EQ(col(1, "window_start_ns"), std::to_string(kT0));
  EXPECT_EQ(col(1, "window_end_ns"), std::to_string(kT0 + 5 * kSecond));
  EXPECT_EQ(col(1, "elapsed_sec"), "5");
  EXPECT_EQ(col(1, "samples"), "5");
  EXPECT_EQ(col(1, "source_age_p50_us_avg"), "3000.00");
  EXPECT_EQ(col(1, "source_age_p95_us_min"), "2000");
  EXPECT_EQ(col(1, "source_age_p95_us_avg"), "6000.00");
  EXPECT_EQ(col(1, "source_age_max_us_max"), "15000");
  EXPECT_EQ(col(1, "estimated_live_backlog_ms_min"), "10.000");
  EXPECT_EQ(col(1, "estimated_live_backlog_ms_avg"), "30.000");
  EXPECT_EQ(col(1, "trim_events_delta"), "0");
  EXPECT_EQ(col(1, "packet_spsc_depth_max"), "5");
  EXPECT_EQ(col(1, "h11o_source_age_signal_valid_all"), "true");
  EXPECT_EQ(col(1, "rtp_timestamp_step_preserved"), "true");
  EXPECT_EQ(col(1, "decision_basis"), "native_wasapi_qpc_true_source_age");
  EXPECT_EQ(col(1, "last_trim_action"), "soft;trim");
  EXPECT_EQ(col(1, "notes"), "ok");
  EXPECT_EQ(col(2, "event"), "FINAL");
  EXPECT_EQ(col(2, "samples"), "0");
  // With no samples the averages and minimums must read 0, neither a division by zero nor the
  // starting value of a minimum.
  EXPECT_EQ(col(2, "source_age_p50_us_avg"), "0.00");
  EXPECT_EQ(col(2, "source_age_p95_us_min"), "0");
  EXPECT_EQ(col(2, "estimated_live_backlog_ms_min"), "0.000");
  // The FINAL window begins where the SUMMARY ended, at 5 s; the skipped empty SUMMARY at 9 s did
  // not move it.
  EXPECT_EQ(col(2, "window_start_ns"), std::to_string(kT0 + 5 * kSecond));
}

// Every column in its place: the header word for word, and a row in which each
// column has a value of its own, so that two swapped columns show.
TEST(LatCreepRecords, HeaderAndRowFollowTheColumnListInOrder) {
  duv_test::ScopedTempCwd cwd;
  write_latcreep_csv_header();
  LatencyCreepWindow w;
  // Set two seconds before the window start because elapsed_sec counts from the session: the row,
  // ending at 9 s, must read 9 and not 7.
  w.session_start_ns = kT0;
  w.window_start_ns = kT0 + 2 * kSecond;
  w.samples = 4;
  // Averages are kept as sums, so each is written here as four samples times the expected mean:
  // 446 over 4 gives 111.50.
  w.sum_source_age_p50_us = 4 * 111.5;
  w.source_age_p95_us_min = 212;
  w.sum_source_age_p95_us = 4 * 313.25;
  w.source_age_p95_us_max = 414;
  w.source_age_max_us_max = 515;
  w.backlog_ms_min = 6.125;
  w.sum_backlog_ms = 4 * 7.25;
  w.backlog_ms_max = 8.5;
  // A delta is the live total less the value at the window's start: 1600 - 1582 = 18. From this
  // column on, most numbers begin with their column's position, 1600 in column 16 and 18 in column
  // 18, which makes a swap easy to read.
  w.trim_events_at_window_start = 1600 - 18;
  w.trim_frames_at_window_start = 1700 - 19;
  w.rtp_late_events_at_window_start = 2100 - 22;
  w.rtp_reset_events_at_window_start = 2300 - 24;
  w.rtp_max_late_us_max = 2500;
  w.packet_spsc_depth_max = 28;
  w.homepod_queue_depth_max = 29;
  // This one flag feeds two columns with opposite sense: valid_all reads false and invalid_seen
  // reads true.
  w.source_age_signal_invalid_seen = true;
  w.notes = "notes_35";
  LatencyCreepLive live;
  live.trim_events_total = 1600;
  live.trim_frames_total = 1700;
  live.emergency_rebase_total = 20;
  live.rtp_late_events_total = 2100;
  live.rtp_reset_events_total = 2300;
  // One below the window's own peak of 2500, so the row shows whether the peak or the latest
  // reading was written.
  live.rtp_max_late_us = 2499;
  live.ddr_underflow_packets = 2600;
  live.ddr_overwritten_frames = 2700;
  live.last_trim_action = "trim_34";
  write_latcreep_record(w, live, "SUMMARY", kT0 + 9 * kSecond);
  const auto rows = read_csv(duv_test::read_file_text(cwd.path() / kLatCreepCsvName));
  ASSERT_EQ(rows.size(), 2u);
  const std::vector<std::string> header = {
      "epoch_unix_ns_qpc_calibrated", "event", "build", "window_start_ns", "window_end_ns", "elapsed_sec", "samples",
      "source_age_p50_us_avg", "source_age_p95_us_min", "source_age_p95_us_avg", "source_age_p95_us_max",
      "source_age_max_us_max", "estimated_live_backlog_ms_min", "estimated_live_backlog_ms_avg",
      "estimated_live_backlog_ms_max", "trim_events_total", "trim_frames_total", "trim_events_delta",
      "trim_frames_delta", "emergency_rebase_total", "rtp_late_events_total", "rtp_late_events_delta",
      "rtp_reset_events_total", "rtp_reset_events_delta", "rtp_max_late_us_max", "ddr_underflow_packets",
      "ddr_overwritten_frames", "packet_spsc_depth_max", "homepod_queue_depth_max",
      "h11o_source_age_signal_valid_all", "source_age_signal_invalid_seen", "rtp_timestamp_step_preserved",
      "decision_basis", "last_trim_action", "notes"};
  EXPECT_EQ(rows[0], header);
  const std::string end = std::to_string(kT0 + 9 * kSecond);
  const std::vector<std::string> row = {
      end, "SUMMARY", "duVUrav_RC3A_COUNTER_FORENSICS_AND_FILE_FSM_CLEANUP", std::to_string(kT0 + 2 * kSecond), end,
      "9", "4", "111.50", "212", "313.25", "414", "515", "6.125", "7.250", "8.500", "1600", "1700", "18", "19", "20",
      "2100", "22", "2300", "24", "2500", "2600", "2700", "28", "29", "false", "true", "true",
      "native_wasapi_qpc_true_source_age", "trim_34", "notes_35"};
  // Stops here on a short row, since the loop below indexes both lists by the header's length.
  ASSERT_EQ(rows[1].size(), header.size());
  for (size_t c = 0; c < header.size(); ++c) EXPECT_EQ(rows[1][c], row[c]) << "column " << c + 1 << " " << header[c];
}

TEST(LatCreepHeader, OnlyWhenTheFileIsMissingOrEmpty) {
  duv_test::ScopedTempCwd cwd;
  const auto path = cwd.path() / kLatCreepCsvName;
  {
    // Opening for writing and closing at once leaves a file of zero bytes, which must be treated
    // like a missing one.
    std::FILE* f = std::fopen(kLatCreepCsvName, "wb");
    std::fclose(f);
  }
  write_latcreep_csv_header();
  EXPECT_EQ(read_csv(duv_test::read_file_text(path)).size(), 1u);
  write_latcreep_csv_header();
  const auto rows = read_csv(duv_test::read_file_text(path));
  ASSERT_EQ(rows.size(), 1u) << "a non-empty file gets no second header";
  EXPECT_EQ(rows[0].size(), 35u);
}

// Runs in a process of its own: the schema line is written once per process,
// and other tests of this program may have written it before.
[[noreturn]] void schema_written_once_before_other_lines() {
  duv_test::ScopedTempCwd cwd;
  ensure_latcreep_schema_logged();
  append_latcreep_log_line("epoch_unix_ns_qpc_calibrated=1 event=WIP016H11L_LATCREEP_1S x=1");
  // The second call must add nothing, hence two lines in total: the schema and the line appended
  // between the calls.
  ensure_latcreep_schema_logged();
  const auto lines = fsm_test::split_lines(duv_test::read_file_text(cwd.path() / kLatCreepLogName));
  // Only EXPECT checks are used: a failed ASSERT would return from a function declared noreturn
  // and skip the exit code below. That is also why an empty file and an unparsed line are guarded
  // by hand.
  EXPECT_EQ(lines.size(), 2u);
  const auto schema = fsm_test::parse_kv_line("x: " + (lines.empty() ? std::string() : lines[0]));
  EXPECT_TRUE(schema.has_value());
  if (schema.has_value()) {
    EXPECT_EQ(schema->at("event"), "WIP016H11L_LATCREEP_SCHEMA");
    EXPECT_EQ(schema->at("mechanisms"), "18");
    EXPECT_EQ(schema->at("m18"), "frame_forensic_ledger");
  }
  // The parent sees only the exit status, so the child's failed expectations are turned into code
  // 1.
  std::_Exit(testing::Test::HasFailure() ? 1 : 0);
}

TEST(LatCreepSchema, WrittenOncePerProcessBeforeOtherLines) {
  // The threadsafe style starts the program anew for the child, so nothing
  // another test did has written the schema there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts whatever the child prints; the exit code alone decides.
  EXPECT_EXIT(schema_written_once_before_other_lines(), testing::ExitedWithCode(0), "");
}

TEST(LatCreepAppend, FailuresAreSwallowed) {
  duv_test::ScopedTempCwd cwd;
  const std::filesystem::path gone = cwd.path() / "gone";
  std::filesystem::create_directory(gone);
  // The process stands in a directory that is then removed, so the relative log and CSV names can
  // no longer be created.
  ASSERT_EQ(chdir(gone.c_str()), 0);
  std::filesystem::remove(gone);
  append_latcreep_log_line("lost");
  append_latcreep_csv_line("lost");
  write_latcreep_csv_header();
  // Getting here is the result: a failed write must neither throw nor end the process.
  SUCCEED();
}

}  // namespace
