// The names of the shared source kinds and latency profiles.
#include "fsm/source_kind.h"

#include <gtest/gtest.h>

#include <string>

#include "support/enum_names.h"

namespace {

TEST(SourceKind, NamesAndDisplayNames) {
// The expected text is the enumerator's own spelling through #kind, so TestTone must give exactly
// "TestTone"; renaming an enumerator without changing its name text fails here.
#define DUV_EXPECT_ENUM_NAME(kind) EXPECT_STREQ(source_kind_enum_name(SourceKind::kind), #kind)
  DUV_EXPECT_ENUM_NAME(AudioFile);
  DUV_EXPECT_ENUM_NAME(WasapiLoopback);
  DUV_EXPECT_ENUM_NAME(TestTone);
  DUV_EXPECT_ENUM_NAME(Unknown);
#undef DUV_EXPECT_ENUM_NAME
  // TestTone marks the upper end of both distinctness checks below, so an enumerator added after
  // it is not covered until this constant moves.
  const int32_t last = static_cast<int32_t>(SourceKind::TestTone);
  duv_test::expect_distinct_names([](int32_t v) { return source_kind_enum_name(static_cast<SourceKind>(v)); }, last);
  duv_test::expect_distinct_names([](int32_t v) { return source_kind_name(static_cast<SourceKind>(v)); }, last);
}

TEST(LatencyProfileId, Names) {
  duv_test::expect_distinct_names(
      [](int32_t v) { return latency_profile_name(static_cast<LatencyProfileId>(v)); },
      static_cast<int32_t>(LatencyProfileId::MusicStreaming2000ms));
  EXPECT_STREQ(latency_profile_name(LatencyProfileId::Unknown), "Unknown");
}

}  // namespace
