// The window tests draw on an X server of their process's own, whatever
// DISPLAY names: the meter's tests, run as a test program of their own on a
// display where another client keeps covering and exposing the whole screen
// (a second test program's windows, or a person's), pass, and not one window
// of theirs appears on that display.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/own_x_server.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

const std::string kCoverHelper = std::string(DUV_SOURCE_DIR) + "/tests/peers/x11_cover_screen.py";

TEST(OwnXDisplay, TheMeterTestsPassAndShowNothingOnTheDisplayTheEnvironmentNames) {
  const duv_test::ScopedTempCwd cwd;
  const duv_test::OwnXServer shared(cwd.path() / "shared_xvfb.log");
  ASSERT_FALSE(shared.name().empty()) << duv_test::read_file_text(cwd.path() / "shared_xvfb.log");
  const std::filesystem::path cover_log = cwd.path() / "cover.txt";
  duv_test::BackgroundChild cover({DUV_PYTHON, kCoverHelper},
                                  duv_test::environment_with({"DISPLAY=" + shared.name()}), cover_log);
  ASSERT_TRUE(duv_test::wait_until(
      [&] { return duv_test::read_file_text(cover_log).find("ready") != std::string::npos; }, 20s))
      << duv_test::read_file_text(cover_log);

  duv_test::ChildResult meter_tests;
  {
    const duv_test::ScopedEnv display("DISPLAY", shared.name().c_str());
    meter_tests = duv_test::run_child({"/proc/self/exe", "--gtest_filter=LevelMeterInWindow.*"}, 120s);
  }
  cover.stop();

  EXPECT_EQ(meter_tests.exit_code, 0) << meter_tests.stdout_text << meter_tests.stderr_text
                                      << meter_tests.deadline_note;
  EXPECT_NE(meter_tests.stdout_text.find("[       OK ] LevelMeterInWindow.AMovedLevelIsOnTheScreenWhenTheTickReturns"),
            std::string::npos)
      << meter_tests.stdout_text;
  EXPECT_EQ(duv_test::read_file_text(cover_log), "ready\n") << "the meter's tests put windows on the shared display";
}

}  // namespace
