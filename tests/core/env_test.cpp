/*
 * Pins down how environment variables are turned into switches and numbers. Each parameterized
 * test sets one variable through a ScopedEnv, calls the readers and compares the results with a
 * table row. The three switch readers are run on the same text because they accept different
 * spellings, and a second test derives their expected answers from lists of spellings. The number
 * readers are tested for their fallback to a default, and the 64-bit one also for clamping to a
 * range.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "core/env.h"
#include "support/test_support.h"

namespace {

struct FlagCase {
  const char* value;  // nullptr: unset
  bool flag;
  bool basic;
  bool exact;
};

// Quotes the value so that blanks show and an empty string can be told from an unset variable.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << (c.value ? '"' + std::string(c.value) + '"' : "unset"); }

class EnvFlagTest : public testing::TestWithParam<FlagCase> {};

TEST_P(EnvFlagTest, EachReaderAcceptsItsOwnSpellings) {
  const FlagCase& c = GetParam();
  duv_test::ScopedEnv env("DUV_TEST_FLAG", c.value);
  EXPECT_EQ(env_flag("DUV_TEST_FLAG"), c.flag);
  EXPECT_EQ(env_flag_basic("DUV_TEST_FLAG"), c.basic);
  EXPECT_EQ(env_flag_exact("DUV_TEST_FLAG"), c.exact);
}

// "True" separates the exact reader from the other two, and "Debug" separates env_flag from the
// rest. Blanks are not trimmed, so " 1" and "1 " are off for all three.
INSTANTIATE_TEST_SUITE_P(Spellings, EnvFlagTest,
                         testing::Values(FlagCase{nullptr, false, false, false}, FlagCase{"", false, false, false},
                                         FlagCase{"1", true, true, true}, FlagCase{"TRUE", true, true, true},
                                         FlagCase{"True", true, true, false}, FlagCase{"Yes", true, true, false},
                                         FlagCase{"ON", true, true, true}, FlagCase{"Debug", true, false, false},
                                         FlagCase{"trace", true, false, false}, FlagCase{" 1", false, false, false},
                                         FlagCase{"1 ", false, false, false}, FlagCase{"2", false, false, false},
                                         FlagCase{"enabled", false, false, false}));

struct U64Case {
  const char* value;
  uint64_t expected;
};

void PrintTo(const U64Case& c, std::ostream* os) { *os << (c.value ? '"' + std::string(c.value) + '"' : "unset"); }

class EnvU64Test : public testing::TestWithParam<U64Case> {};

// The default 7 lies inside the range 2 to 50, so a result of 7 means nothing was parsed, while 2
// or 50 means a parsed value was clamped.
TEST_P(EnvU64Test, ParsesLikeStrtoullThenClamps) {
  duv_test::ScopedEnv env("DUV_TEST_U64", GetParam().value);
  EXPECT_EQ(env_u64("DUV_TEST_U64", 7, 2, 50), GetParam().expected);
}

// Parsing stops at the first non-digit, so "12ms" gives 12, but "ms" has no digits and gives the
// default. Following strtoull, "-1" wraps to the largest 64-bit value and the 20-digit number
// saturates there, so both end at 50.
INSTANTIATE_TEST_SUITE_P(Values, EnvU64Test,
                         testing::Values(U64Case{nullptr, 7}, U64Case{"", 7}, U64Case{"12ms", 12}, U64Case{"ms", 7},
                                         U64Case{"1", 2}, U64Case{"99999999999999999999", 50},
                                         U64Case{"-1", 50}, U64Case{"  30", 30}));

struct IntCase {
  const char* value;
  int expected;
};

void PrintTo(const IntCase& c, std::ostream* os) { *os << (c.value ? '"' + std::string(c.value) + '"' : "unset"); }

class EnvIntTest : public testing::TestWithParam<IntCase> {};

TEST_P(EnvIntTest, FallsBackOnNonPositiveOrInvalid) {
  duv_test::ScopedEnv env("DUV_TEST_INT", GetParam().value);
  EXPECT_EQ(env_int("DUV_TEST_INT", 9), GetParam().expected);
}

// 3000000000 does not fit a signed 32-bit int and gives the default; it is neither wrapped nor
// clamped.
INSTANTIATE_TEST_SUITE_P(Values, EnvIntTest,
                         testing::Values(IntCase{nullptr, 9}, IntCase{"", 9}, IntCase{"0", 9}, IntCase{"-5", 9},
                                         IntCase{"60s", 60}, IntCase{"3000000000", 9}, IntCase{"abc", 9},
                                         IntCase{" +12", 12}));

// The default 4 is below the minimum 5 and still comes back unchanged.
TEST(EnvU64, EmptyNameGivesDefault) { EXPECT_EQ(env_u64("", 4, 5, 6), 4u); }

}  // namespace

namespace {

// The spellings each switch reader accepts, as the conventions list them; the
// table below is checked against these lists, with and without letter case.
const std::vector<std::string> kFlagSpellings = {"1", "true", "yes", "on", "debug", "trace"};
const std::vector<std::string> kBasicSpellings = {"1", "true", "yes", "on"};
// Holds only all-lower and all-upper forms, and is compared without folding case, so "True" is not
// in it.
const std::vector<std::string> kExactSpellings = {"1", "true", "TRUE", "yes", "YES", "on", "ON"};

bool listed(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a signed char can hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The first two readers ignore case, so the value is lowered before the lookup; the exact reader
// gets it as written. For "tRuE" that means true, true, false. Values such as "onn" and "yes\n"
// catch a reader that compares only a prefix or trims.
TEST(EnvConventions, EverySwitchReaderAgreesWithItsListInEveryLetterCase) {
  const std::vector<std::string> values = {
      "1",     "true", "yes",   "on",  "debug", "trace", "TRUE", "YES", "ON",      "True",   "Yes",  "On",
      "DEBUG", "Trace", "tRuE", "0",   "false", "no",    "off",  "",    " 1",      "1 ",     "2",    "enabled",
      "yes\n", "onn",  "disabled", "on\t"};
  for (const std::string& value : values) {
    duv_test::ScopedEnv env("DUV_TEST_CONVENTION", value.c_str());
    EXPECT_EQ(env_flag("DUV_TEST_CONVENTION"), listed(kFlagSpellings, lower(value))) << '"' << value << '"';
    EXPECT_EQ(env_flag_basic("DUV_TEST_CONVENTION"), listed(kBasicSpellings, lower(value))) << '"' << value << '"';
    EXPECT_EQ(env_flag_exact("DUV_TEST_CONVENTION"), listed(kExactSpellings, value)) << '"' << value << '"';
  }
}

struct RangeCase {
  const char* value;
  uint64_t default_value, minimum, maximum, expected;
};

void PrintTo(const RangeCase& c, std::ostream* os) {
  *os << (c.value ? '"' + std::string(c.value) + '"' : "unset") << " in [" << c.minimum << ", " << c.maximum << "]";
}

class EnvU64RangeTest : public testing::TestWithParam<RangeCase> {};

// Complements the fixed range above with defaults outside the range, which must come back as they
// are.
TEST_P(EnvU64RangeTest, ClampsParsedValuesButNeverTheDefault) {
  const RangeCase& c = GetParam();
  duv_test::ScopedEnv env("DUV_TEST_RANGE", c.value);
  EXPECT_EQ(env_u64("DUV_TEST_RANGE", c.default_value, c.minimum, c.maximum), c.expected);
}

// Unset with default 100 gives 100 although the maximum is 50, and "x" gives 1 although the
// minimum is 2. A parsed "0" is raised to 2. With the full range nothing is clamped, so the wrap
// of "-2" shows directly as UINT64_MAX - 1.
INSTANTIATE_TEST_SUITE_P(Ranges, EnvU64RangeTest,
                         testing::Values(RangeCase{nullptr, 100, 2, 50, 100}, RangeCase{"x", 1, 2, 50, 1},
                                         RangeCase{"0", 7, 2, 50, 2}, RangeCase{"+5", 7, 2, 50, 5},
                                         RangeCase{"650", 650, 0, 60000, 650}, RangeCase{"70000", 650, 0, 60000, 60000},
                                         RangeCase{"18446744073709551615", 1, 0, UINT64_MAX, UINT64_MAX},
                                         RangeCase{"-2", 1, 0, UINT64_MAX, UINT64_MAX - 1}));

class EnvIntEdgeTest : public testing::TestWithParam<IntCase> {};

TEST_P(EnvIntEdgeTest, AcceptsOnlyPositiveSigned32BitValues) {
  duv_test::ScopedEnv env("DUV_TEST_INT_EDGE", GetParam().value);
  EXPECT_EQ(env_int("DUV_TEST_INT_EDGE", 9), GetParam().expected);
}

// 2147483647 is the largest value accepted and one more gives the default. "-0" parses to zero,
// which is not positive, so it falls back as well.
INSTANTIATE_TEST_SUITE_P(Edges, EnvIntEdgeTest,
                         testing::Values(IntCase{"2147483647", 2147483647}, IntCase{"2147483648", 9},
                                         IntCase{"-2147483649", 9}, IntCase{"-0", 9}, IntCase{"+7", 7},
                                         IntCase{"\t15ms", 15}, IntCase{"1", 1}));

}  // namespace
