// A stop during a host-name lookup that never returns: the probe program runs
// the worker inside a user, network and mount namespace whose only name server
// never answers (see host_lookup_stop_probe.cpp). The namespace is made by the
// unshare program before the probe starts, so no thread of this process is
// carried across a fork. The limit here only guards against a hang: the
// resolver's own time-out, which the stop must not wait for, is far longer
// than the probe's bound on the stop.
#include <gtest/gtest.h>

#include <iostream>

#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

TEST(PlaybackWorkerStopNamespace, AStopDuringAHostNameLookupThatNeverReturnsEndsTheWorkerWithinTwoSeconds) {
  const duv_test::ChildResult run = duv_test::run_child(
      {"unshare", "--user", "--map-root-user", "--net", "--mount", "--", DUV_HOST_LOOKUP_STOP_PROBE}, 200s);
  EXPECT_EQ(run.exit_code, 0) << run.deadline_note << run.stdout_text << run.stderr_text;
  EXPECT_EQ(run.stdout_text.find("FAIL"), std::string::npos) << run.stdout_text;
  std::cout << run.stdout_text;
}

}  // namespace
