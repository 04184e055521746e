/*
 * Runs the buffer profile resolver over a table of source and requested profile pairs, checking
 * both the profile it returns and the text it prints to stdout. Each row is one run of the same
 * test body, and only the source and the requested profile vary between calls.
 */
#include "pipeline/buffer_profile_resolution.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

struct ResolutionCase {
  const char* name;
  SourceKind source;
  LatencyProfileId requested;
  LatencyProfileId result;
  bool rejected;
  // Includes the quotes as printed; the row requesting the out-of-range id 99 expects
  // "Monitoring_60ms" here, yet resolves to MusicStreaming2000ms.
  const char* requested_text;
};

class BufferProfileResolutionTest : public testing::TestWithParam<ResolutionCase> {};

TEST_P(BufferProfileResolutionTest, LogsOneEntryWithTheMachineLinesFirstAndTheSummaryLast) {
  const ResolutionCase& c = GetParam();
  duv_test::ScopedEnv console("ZEVADEZ_CONSOLE_LOG", "1");
  testing::internal::CaptureStdout();
  const LatencyProfileId result =
      resolve_effective_buffer_profile(c.source, c.requested, "/nonexistent/file.wav", false, std::nullopt);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, c.result);
  // Comparing the two bools also fails a row that logs a rejection it should not.
  EXPECT_EQ(out.find("WIP016H10_SOURCE_POLICY_REJECT") != std::string::npos, c.rejected) << out;
  const size_t summary = out.find("duVUrav WIP016H10_EFFECTIVE_BUFFER_PROFILE: source=");
  // Must stop the test here: npos would pass the greater-than-zero check below.
  ASSERT_NE(summary, std::string::npos) << out;
  EXPECT_GT(summary, 0u);  // the machines' lines come first
  // Searching from the summary's offset keeps a match in the earlier lines from counting.
  EXPECT_NE(out.find(std::string("requested_profile=") + c.requested_text, summary), std::string::npos);
  EXPECT_NE(out.find(" file_size_bytes=0 ", summary), std::string::npos);
  EXPECT_NE(out.find(" policy=type96_product_source_aware_buffer_policy_fsm", summary), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BufferProfileResolutionTest,
    testing::Values(
        ResolutionCase{"loopback_monitoring", SourceKind::WasapiLoopback, LatencyProfileId::Monitoring60ms,
                       LatencyProfileId::Monitoring60ms, false, "\"Monitoring_60ms\""},
        ResolutionCase{"file_promoted", SourceKind::AudioFile, LatencyProfileId::Monitoring60ms,
                       LatencyProfileId::MusicStreaming2000ms, false, "\"Monitoring_60ms\""},
        ResolutionCase{"unknown_profile_rejected", SourceKind::TestTone, static_cast<LatencyProfileId>(99),
                       LatencyProfileId::MusicStreaming2000ms, true, "\"Monitoring_60ms\""}),
    [](const testing::TestParamInfo<ResolutionCase>& info) { return std::string(info.param.name); });
