// The self test run through the program, as a user runs it.
#include <gtest/gtest.h>

#include <chrono>

#include "support/test_support.h"

namespace {

// Standard output expected with both switches passed as null, in printing order. The entry ending
// in direct_ag0_bytes= stops before the number, so that count may change freely; the other entries
// carry their newline and pin the whole line.
const char* const kDefaultLines[] = {
    "qoOWN_ALAC352_ENCODER_wip00008I_checkbox_only_disk_logs\n",
    "asc_len=24\n",
    "asc_hex=00 00 01 60 00 10 28 0A 0E 02 00 FF 00 00 05 84 00 15 88 80 00 00 AC 44\n",
    "fmtp_ok=1 fmtp=352 0 16 40 10 14 2 255 1412 1411200 44100\n",
    "rice_selftest_ok=1 tests=36 bits=1026774 message=Rice residual selftest ok\n",
    "encode_ok=1 packet_bytes=1412 used_escape=1 used_ag0_compressed=0 packet_mode=escape_fallback "
    "fallback_reason=QOALAC352_ENABLE_COMPRESSED_SEND_not_enabled ag0_candidate_bytes=0 "
    "compressed_candidate_analyzed=1 compressed_candidate_smaller=1 compressed_internal_roundtrip_ok=0 "
    "compressed_send_blocked_by_oracle=0 compressed_send_env_enabled=0 unsafe_internal_oracle=0 rice_selftest_ok=1 "
    "left_k=6 right_k=6 candidate_bits=5579 escape_bits=11296 "
    "message=WIP00008E oracle-gated hybrid: decision logged, escape fallback emitted\n",
    "escape_roundtrip_ok=1 frames=352 message=own WIP00008E escape roundtrip ok\n",
    "ag0_compressed_roundtrip_ok=1 frames=352 message=WIP00008E Apple-parity mirror escape roundtrip ok\n",
    "direct_ag0_ok=1 direct_ag0_bytes=",
    "runtime_flags own_ready=0 escape_ok=1 predictor_rice_connected=1 compressed_send_requires_oracle=1 "
    "compressed_send_enabled=0 heap_alloc_hot_path=0 ffmpeg_used=0 apple_fallback=0\n",
};

duv_test::ChildResult run_selftest(const char* enable, const char* internal) {
  // Named locals keep both settings in force until run_child has returned its result; unnamed
  // temporaries would be destroyed before the child starts.
  duv_test::ScopedEnv e("QOALAC352_ENABLE_COMPRESSED_SEND", enable);
  duv_test::ScopedEnv i("QOALAC352_ALLOW_INTERNAL_ORACLE_COMPRESSED", internal);
  return duv_test::run_child({DUV_PROGRAM_PATH, "--alac352-selftest"}, std::chrono::seconds(60));
}

TEST(Alac352Selftest, PrintsItsLinesInOrderAndPasses) {
  const auto r = run_selftest(nullptr, nullptr);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  size_t at = 0;
  for (const char* line : kDefaultLines) {
    const size_t found = r.stdout_text.find(line, at);
    // Searching from at and demanding a hit exactly at at rules out extra lines in between. It
    // must be an ASSERT, since the next position is derived from found.
    ASSERT_EQ(found, at) << "expected next: " << line << "\nin:\n" << r.stdout_text;
    // Moves to the start of the next output line, which also steps over the unpinned tail of the
    // direct_ag0_bytes line.
    at = r.stdout_text.find('\n', found) + 1;
  }
  EXPECT_EQ(at, r.stdout_text.size());
  EXPECT_NE(r.stdout_text.find("direct_ag0_roundtrip_ok=1"), std::string::npos);
}

TEST(Alac352Selftest, ExitCodeFollowsTheSwitches) {
  struct Case {
    const char* name;
    const char* enable;
    const char* internal;
    int exit_code;
    const char* hybrid_mode;
  };
  // The exit code and the packet form are separate results: with "yes" and "YES" the packet is
  // still ag0_compressed, yet the program ends with 3 instead of 0.
  const Case cases[] = {
      {"compressed_requested_only", "1", nullptr, 0, "packet_mode=escape_fallback"},
      {"lab_mode", "1", "TRUE", 0, "packet_mode=ag0_compressed"},
      {"yes_sends_but_is_not_lab_mode", "yes", "YES", 3, "packet_mode=ag0_compressed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_selftest(c.enable, c.internal);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find(c.hybrid_mode), std::string::npos) << r.stdout_text;
  }
}

}  // namespace
