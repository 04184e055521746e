// The program's argument rule, run as a child: "--alac352-selftest" as a whole,
// exact argument anywhere after the program path runs the self test and makes
// its code the exit code without opening a window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "alac/alac352_selftest.h"
#include "support/test_support.h"

namespace {

struct ArgCase {
  const char* name;
  std::vector<std::string> args;  // after the program path
  bool selftest;
};

class StartupArgumentTest : public testing::TestWithParam<ArgCase> {};

TEST_P(StartupArgumentTest, OnlyTheExactSwitchRunsTheSelfTest) {
  testing::internal::CaptureStdout();
  const int selftest_code = run_alac352_selftest(true);
  const std::string selftest_output = testing::internal::GetCapturedStdout();

  // Without a display the window path fails at once, so a wrongly started
  // window shows as a different output instead of a hang.
  duv_test::ScopedTempCwd cwd;
  duv_test::ScopedEnv display("DISPLAY", nullptr);
  duv_test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  std::vector<std::string> argv{DUV_PROGRAM_PATH};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  const duv_test::ChildResult child = duv_test::run_child(argv, std::chrono::seconds(60));

  if (GetParam().selftest) {
    EXPECT_EQ(child.exit_code, selftest_code);
    EXPECT_EQ(child.stdout_text, selftest_output);
  } else {
    EXPECT_NE(child.exit_code, -1);
    EXPECT_EQ(child.stdout_text.find(selftest_output), std::string::npos) << child.stdout_text;
  }
  EXPECT_FALSE(std::filesystem::exists("darevo_crash.log"));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, StartupArgumentTest,
    testing::Values(ArgCase{"Alone", {"--alac352-selftest"}, true},
                    ArgCase{"BehindGtkOptions", {"--gtk-debug=misc", "--name", "x", "--alac352-selftest"}, true},
                    ArgCase{"BeforeOtherArguments", {"--alac352-selftest", "extra"}, true},
                    ArgCase{"OnlyPrefix", {"--alac352-selftest-now"}, false},
                    ArgCase{"OtherLetterCase", {"--ALAC352-SELFTEST"}, false},
                    ArgCase{"Truncated", {"--alac352-selftes"}, false},
                    ArgCase{"NoArguments", {}, false}),
    [](const testing::TestParamInfo<ArgCase>& info) { return std::string(info.param.name); });

TEST(StartupArgument, SwitchAsProgramPathIsNotMatched) {
  // A link named like the switch, found through PATH, so that argv[0] is
  // exactly "--alac352-selftest".
  testing::internal::CaptureStdout();
  (void)run_alac352_selftest(true);
  const std::string selftest_output = testing::internal::GetCapturedStdout();
  duv_test::ScopedTempCwd cwd;
  duv_test::ScopedEnv display("DISPLAY", nullptr);
  duv_test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  std::filesystem::create_symlink(DUV_PROGRAM_PATH, cwd.path() / "--alac352-selftest");
  duv_test::ScopedEnv path("PATH", cwd.path().c_str());
  const duv_test::ChildResult child = duv_test::run_child({"--alac352-selftest"}, std::chrono::seconds(60));
  EXPECT_NE(child.exit_code, -1);
  EXPECT_EQ(child.stdout_text.find(selftest_output), std::string::npos);
}

}  // namespace
