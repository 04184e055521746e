#include <gtest/gtest.h>

#include "core/env.h"
#include "support/test_support.h"

namespace {

struct FlagCase {
  const char* value;  // nullptr: unset
  bool flag;
  bool basic;
  bool exact;
};

class EnvFlagTest : public testing::TestWithParam<FlagCase> {};

TEST_P(EnvFlagTest, EachReaderAcceptsItsOwnSpellings) {
  const FlagCase& c = GetParam();
  duv_test::ScopedEnv env("DUV_TEST_FLAG", c.value);
  EXPECT_EQ(env_flag("DUV_TEST_FLAG"), c.flag);
  EXPECT_EQ(env_flag_basic("DUV_TEST_FLAG"), c.basic);
  EXPECT_EQ(env_flag_exact("DUV_TEST_FLAG"), c.exact);
}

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

class EnvU64Test : public testing::TestWithParam<U64Case> {};

TEST_P(EnvU64Test, ParsesLikeStrtoullThenClamps) {
  duv_test::ScopedEnv env("DUV_TEST_U64", GetParam().value);
  EXPECT_EQ(env_u64("DUV_TEST_U64", 7, 2, 50), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, EnvU64Test,
                         testing::Values(U64Case{nullptr, 7}, U64Case{"", 7}, U64Case{"12ms", 12}, U64Case{"ms", 7},
                                         U64Case{"1", 2}, U64Case{"99999999999999999999", 50},
                                         U64Case{"-1", 50}, U64Case{"  30", 30}));

struct IntCase {
  const char* value;
  int expected;
};

class EnvIntTest : public testing::TestWithParam<IntCase> {};

TEST_P(EnvIntTest, FallsBackOnNonPositiveOrInvalid) {
  duv_test::ScopedEnv env("DUV_TEST_INT", GetParam().value);
  EXPECT_EQ(env_int("DUV_TEST_INT", 9), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, EnvIntTest,
                         testing::Values(IntCase{nullptr, 9}, IntCase{"", 9}, IntCase{"0", 9}, IntCase{"-5", 9},
                                         IntCase{"60s", 60}, IntCase{"3000000000", 9}, IntCase{"abc", 9},
                                         IntCase{" +12", 12}));

TEST(EnvU64, EmptyNameGivesDefault) { EXPECT_EQ(env_u64("", 4, 5, 6), 4u); }

}  // namespace
