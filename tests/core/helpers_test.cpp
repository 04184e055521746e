/*
 * Pins the exact output of small helpers that turn bytes, numbers and times into text, and checks
 * bounds where a helper reads a live clock. The conversions run as parameterized suites: a small
 * struct holds one input with its expected result, and a single test body serves the whole table.
 * The clock tests take a reading before a call, and often one after it, and compare the result
 * with these. The file test works in a temporary directory, since the dump removal takes no path.
 * The tests share no variables of their own, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <thread>
#include <vector>

#include "core/build_info.h"
#include "core/clock.h"
#include "core/text.h"
#include "platform/perf_counter.h"
#include "platform/process_signals.h"
#include "support/test_support.h"

namespace {

// The view built from a C string stops before its terminating zero, so "a" gives one byte and ""
// gives none.
std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct FnvCase {
  const char* input;
  const char* hash;
};

class FnvTest : public testing::TestWithParam<FnvCase> {};

// Both hash functions run on the same input, so the two cannot drift apart unnoticed.
TEST_P(FnvTest, MatchesPublishedVectors) {
  EXPECT_EQ(fnv1a64_hex(bytes_of(GetParam().input)), GetParam().hash);
  EXPECT_EQ(fnv1a64_hex_bytes(bytes_of(GetParam().input)), GetParam().hash);
}

// The empty input returns the FNV-1a start value untouched, so it tests the constant alone; "a"
// adds one xor and multiply round, and "foobar" the chaining of rounds.
INSTANTIATE_TEST_SUITE_P(Vectors, FnvTest,
                         testing::Values(FnvCase{"", "cbf29ce484222325"}, FnvCase{"a", "af63dc4c8601ec8c"},
                                         FnvCase{"foobar", "85944171f73967e8"}));

TEST(HexHelpers, DumpsAndFixedWidthTexts) {
  // 0x00 and 0x0f lose a digit if zero padding breaks, and 0xa0 and 0xff show the lower-case
  // letters and bytes above 0x7f.
  const std::vector<uint8_t> five = {0x00, 0x0f, 0xa0, 0xff, 0x42};
  EXPECT_EQ(hex_dump_text(five), "000fa0ff42");
  EXPECT_EQ(bytes_to_hex(five), "000fa0ff42");
  // The limit counts bytes, not digits: 4 of the 5 bytes give 8 digits and the "..." mark. At 5 or
  // 9 nothing is cut, so no mark may appear.
  EXPECT_EQ(hex_dump_limited(five, 4), "000fa0ff...");
  EXPECT_EQ(hex_dump_limited(five, 5), "000fa0ff42");
  EXPECT_EQ(hex_dump_limited(five, 9), "000fa0ff42");
  // The prefix form cuts without a mark, and a count beyond the end takes what is there.
  EXPECT_EQ(hex_dump_prefix(five, 0), "");
  EXPECT_EQ(hex_dump_prefix(five, 2), "000f");
  EXPECT_EQ(hex_dump_prefix(five, 100), "000fa0ff42");
  EXPECT_EQ(hex32_text(0), "00000000");
  EXPECT_EQ(hex32_text(0xDEADBEEF), "deadbeef");
  // The value has 11 hex digits, so five zeros are put in front to reach 16.
  EXPECT_EQ(hex64_text(0x100000001b3ULL), "00000100000001b3");
}

TEST(TextHelpers, SmallTexts) {
  EXPECT_STREQ(bool_text(true), "true");
  EXPECT_STREQ(bool_text(false), "false");
  EXPECT_STREQ(ip_family_name(1), "ipv6");
  EXPECT_STREQ(ip_family_name(2), "ipv4");
  // A value that is neither 1 nor 2 falls back to ipv4 instead of failing.
  EXPECT_STREQ(ip_family_name(0), "ipv4");
  // Only ASCII letters change. The last two bytes are one UTF-8 capital letter and must pass
  // through as they are, or the text would be damaged.
  EXPECT_EQ(to_lower_copy("MiXeD 42 \xC3\x84"), "mixed 42 \xC3\x84");
  EXPECT_EQ(trim_whitespace("\t\t"), "");
  EXPECT_EQ(trim_whitespace(""), "");
  EXPECT_EQ(trim_whitespace(" \r\n a  b \t\n"), "a  b");
  EXPECT_EQ(pid_tid_text(),
            "pid=" + std::to_string(current_process_id()) + " tid=" + std::to_string(current_thread_id()));
}

TEST(FileHelpers, AudioFileSizeAndWavDumpRemoval) {
  duv_test::ScopedTempCwd cwd;
  std::ofstream("song.wav") << "12345";
  std::filesystem::create_directory("folder");
  EXPECT_EQ(audio_file_size_bytes("song.wav"), 5u);
  // A directory, a missing file and an empty path all give 0, so a caller cannot tell them from an
  // empty file by the size.
  EXPECT_EQ(audio_file_size_bytes("folder"), 0u);
  EXPECT_EQ(audio_file_size_bytes("missing.wav"), 0u);
  EXPECT_EQ(audio_file_size_bytes(""), 0u);
  std::ofstream("duVUrav_M13_PCM_ENTERING_ALAC.wav") << "x";
  std::ofstream("duVUrav_M14_LOCAL_ALAC_DECODE_FIRST100.wav") << "x";
  remove_local_wav_dumps();
  remove_local_wav_dumps();  // absent files are no error
  EXPECT_FALSE(std::filesystem::exists("duVUrav_M13_PCM_ENTERING_ALAC.wav"));
  EXPECT_FALSE(std::filesystem::exists("duVUrav_M14_LOCAL_ALAC_DECODE_FIRST100.wav"));
  // Removal goes by the dump names, not by the extension: another .wav file in the same directory
  // must survive.
  EXPECT_TRUE(std::filesystem::exists("song.wav"));
}

// The expected time is counter * 1,000,000 / frequency, rounded down, and 0 when the frequency is
// zero or negative.
struct CounterCase {
  int64_t counter;
  int64_t frequency;
  uint64_t us;
};

class CounterToUsTest : public testing::TestWithParam<CounterCase> {};

TEST_P(CounterToUsTest, ExactWithoutOverflow) {
  EXPECT_EQ(perf_counter_to_us(GetParam().counter, GetParam().frequency), GetParam().us);
}

// 86,400 seconds times 10,000,000 ticks per second.
constexpr int64_t kTicksPerDay = 864'000'000'000;  // 100 ns ticks

// Rounding is downward: 19 ticks of 100 ns are 1.9 us and give 1. The 400-day case adds 10 ticks,
// exactly 1 us, so a loss of precision in large values would show.
INSTANTIATE_TEST_SUITE_P(
    Counters, CounterToUsTest,
    testing::Values(CounterCase{0, 10'000'000, 0}, CounterCase{19, 10'000'000, 1},
                    CounterCase{kTicksPerDay * 400 + 10, 10'000'000, 86'400'000'000ULL * 400 + 1},
                    // near the end of the counter's range, where counter * 1e6 would overflow 64 bits
                    CounterCase{INT64_MAX, 10'000'000, 922337203685477580ULL},
                    CounterCase{3'000'000'001, 3'000'000'000, 1'000'000}, CounterCase{5, 0, 0},
                    CounterCase{5, -1, 0}));

TEST(Clock, MonotonicMicrosecondsFollowTheCounterAndNeverGoBack) {
  int64_t previous = monotonic_us();
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = monotonic_us();
    ASSERT_GE(now, previous);
    previous = now;
  }
  // At ten ticks per microsecond, dividing by 10 brings the raw counter to the unit of
  // monotonic_us(). The readings before and after then enclose the result, which also proves that
  // both use the same origin.
  const int64_t before = perf_counter_now() / 10;
  const int64_t us = monotonic_us();
  EXPECT_GE(us, before);
  EXPECT_LE(us, perf_counter_now() / 10);
}

TEST(Clock, StampReadsEveryClockOnce) {
  // Both lower bounds are read before the stamp, so a stamp built from an older, stored reading
  // would fall below them.
  const auto steady_before = std::chrono::steady_clock::now().time_since_epoch();
  const uint64_t unix_before = system_clock_100ns() * 100;
  const ClockStamp stamp = capture_clock_stamp();
  EXPECT_EQ(stamp.unix_ns % 100, 0u);
  EXPECT_GE(stamp.unix_ns, unix_before);
  EXPECT_GE(stamp.steady_ns, std::chrono::duration_cast<std::chrono::nanoseconds>(steady_before).count());
  EXPECT_EQ(stamp.qpc_freq, 10'000'000);
  // Equality holds only if the microseconds are derived from the stamp's own counter value; a
  // second counter read could differ.
  EXPECT_EQ(stamp.qpc_us, static_cast<uint64_t>(stamp.qpc) / 10);
}

TEST(Clock, EpochFromCounterAdvancesWithoutGoingBack) {
  const int64_t first = epoch_unix_ns_qpc();
  const int64_t system_ns = static_cast<int64_t>(system_clock_100ns() * 100);
  // The two clocks are read one after the other and may be adjusted separately, so they are only
  // required to agree within one second.
  EXPECT_LT(std::llabs(first - system_ns), 1'000'000'000LL);
  int64_t previous = first;
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = epoch_unix_ns_qpc();
    ASSERT_GE(now, previous);
    previous = now;
  }
  EXPECT_LT(std::llabs(unix_time_ms() - system_ns / 1'000'000), 1000);
}

// With one pair of anchors, every call from every thread maps the counter to
// Unix time by the same offset. Each call is bracketed by two counter reads,
// which bound its offset: the bounds of all calls must share a value.
TEST(Clock, ConcurrencyEpochAnchorsAreFixedOnce) {
  // The conversion below is exact only if a tick is a whole number of nanoseconds.
  static_assert(1'000'000'000 % kPerfCounterFrequency == 0);
  constexpr int64_t kNsPerTick = 1'000'000'000 / kPerfCounterFrequency;
  struct OffsetBounds {
    int64_t epoch = 0;
    int64_t lowest = 0;
    int64_t highest = 0;
  };
  std::vector<OffsetBounds> calls(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < calls.size(); ++i) {
    // Each thread writes only its own element of a vector that is already at full size, so no lock
    // is needed; the joins make the results visible here.
    threads.emplace_back([&calls, i] {
      const int64_t before = perf_counter_now();
      const int64_t epoch = epoch_unix_ns_qpc();
      const int64_t after = perf_counter_now();
      // The counter value used inside the call lies between before and after. Subtracting the
      // later reading therefore gives the lowest possible offset, and the earlier reading the
      // highest.
      calls[i] = {epoch, epoch - after * kNsPerTick, epoch - before * kNsPerTick};
    });
  }
  for (std::thread& t : threads) t.join();
  const int64_t later = epoch_unix_ns_qpc();
  // Starts with the widest range and narrows it to what all calls allow. Bounds of 5..9 and 7..12
  // leave 7..9, while 5..6 and 7..12 leave lowest 7 above highest 6, which fails.
  int64_t lowest = INT64_MIN, highest = INT64_MAX;
  for (const OffsetBounds& call : calls) {
    EXPECT_LE(call.epoch, later);
    lowest = std::max(lowest, call.lowest);
    highest = std::min(highest, call.highest);
  }
  EXPECT_LE(lowest, highest) << "the calls map the counter to Unix time by different offsets";
}

struct UtcCase {
  uint64_t unix_ns;
  const char* text;
};

class UtcTextTest : public testing::TestWithParam<UtcCase> {};

TEST_P(UtcTextTest, FormatsCalendarDateAndNineDigitFraction) {
  EXPECT_EQ(format_utc_ns(GetParam().unix_ns), GetParam().text);
}

// The dates sit on calendar edges: 2000 is a leap year although it is a century, 2100 is not, and
// the last nanosecond of a leap day must not round up into March.
INSTANTIATE_TEST_SUITE_P(
    Times, UtcTextTest,
    testing::Values(UtcCase{0, "1970-01-01T00:00:00.000000000Z"},
                    UtcCase{951782400123456789ULL, "2000-02-29T00:00:00.123456789Z"},
                    UtcCase{1709251199999999999ULL, "2024-02-29T23:59:59.999999999Z"},
                    UtcCase{4107542400000000001ULL, "2100-03-01T00:00:00.000000001Z"},
                    UtcCase{1798761599000000000ULL, "2026-12-31T23:59:59.000000000Z"}));

TEST(Clock, MillisecondTextOfNowHasThreeDigits) {
  const std::string text = format_utc_ms_now();
  ASSERT_EQ(text.size(), 24u) << text;
  EXPECT_EQ(text[19], '.');
  EXPECT_EQ(text.back(), 'Z');
  FixedText<64> fixed;
  // The argument counts 100 ns units: the last seven digits, 1239999, are 0.1239999 s. The text
  // must show .123, cut and not rounded to .124.
  append_utc_ms_text(fixed, 9517824001239999ULL);
  EXPECT_EQ(fixed.view(), "2000-02-29T00:00:00.123Z");
}

struct NtpCase {
  uint64_t unix_ns;
  uint64_t seconds;
  uint64_t fraction;
  const char* text;
};

class NtpTest : public testing::TestWithParam<NtpCase> {};

TEST_P(NtpTest, ConvertsUnixNanosecondsToNtp) {
  const NtpTime ntp = ntp_time_from_unix_ns(GetParam().unix_ns);
  EXPECT_EQ(ntp.seconds, GetParam().seconds);
  EXPECT_EQ(ntp.fraction, GetParam().fraction);
  EXPECT_EQ(format_ntp64(ntp), GetParam().text);
}

// Seconds are moved by 2208988800 and the fraction is ns * 2^32 / 10^9, rounded down: half a
// second gives 2^31, and 1 ns gives 4.29, so 4. The text joins both as hex, each padded to at
// least 8 digits.
INSTANTIATE_TEST_SUITE_P(
    Times, NtpTest,
    testing::Values(NtpCase{0, 2208988800ULL, 0, "0x83aa7e8000000000"},
                    NtpCase{500'000'000, 2208988800ULL, 2147483648ULL, "0x83aa7e8080000000"},
                    NtpCase{1'000'000'001, 2208988801ULL, 4, "0x83aa7e8100000004"},
                    NtpCase{999'999'999, 2208988800ULL, 4294967291ULL, "0x83aa7e80fffffffb"},
                    // past the NTP era: the seconds need more than 8 hex digits
                    NtpCase{2'085'978'496'000'000'000ULL, 4294967296ULL, 0, "0x10000000000000000"}));

TEST(BuildInfo, IdentityTexts) {
  EXPECT_STREQ(build_id_text(), "duVUrav");
  EXPECT_STREQ(fix_id_text(), "duVUrav_RC3A_COUNTER_FORENSICS_AND_FILE_FSM_CLEANUP");
  EXPECT_STREQ(telemetry_file_name(), "duVUrav_RC2final_telemetry.json");
  EXPECT_EQ(compiler_tag(), "KVC-1944");
  EXPECT_EQ(build_fields(),
            "build_package=duVUrav_RC3A_COUNTER_FORENSICS_AND_FILE_FSM_CLEANUP "
            "fix_id=duVUrav_RC3A_COUNTER_FORENSICS_AND_FILE_FSM_CLEANUP strict_path_guard=duVUrav");
  // The banner is compared at its start and its end only, so the notes between may change freely;
  // it must stay a single line.
  const std::string banner(build_banner());
  EXPECT_TRUE(banner.starts_with(
      "duVUrav_RC3A BUILD_BANNER: package=duVUrav_RC3A_COUNTER_FORENSICS_AND_FILE_FSM_CLEANUP "
      "announcer=duVUrav_RC3A_COUNTER_FORENSICS_AND_FILE_FSM_CLEANUP build_utc=unknown-build-time compiler=KVC-1944 "
      "source=release-candidate strict_path_guard=duVUrav own_alac352=1 apple_alac=1 ffmpeg_alac=1 "
      "strict_alac352=1 notes=duVUrav RC3A counter-forensics"))
      << banner;
  EXPECT_TRUE(banner.ends_with("or GUI behavior change."));
  EXPECT_EQ(banner.find('\n'), std::string::npos);
}

}  // namespace
