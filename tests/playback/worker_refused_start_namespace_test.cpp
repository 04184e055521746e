// A refused RTP start, end to end: the probe program runs a whole worker
// session against the receiver emulator inside a user and network namespace
// whose routing policy prohibits UDP to the receiver's control port (see
// refused_start_probe.cpp). The namespace is made by the unshare program
// before the probe starts, so no thread of this process is carried across a
// fork, and a sanitizer's helper threads cannot keep the probe from entering
// a user namespace. The probe's own waits are bounded (the emulator's port,
// the worker's end, the TEARDOWN) and it reports what it found; the limit here
// only guards against a hang, well above the sum of those waits, so that a
// starved host yields the probe's report rather than a kill.
#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

TEST(PlaybackWorkerRefusedStartConcurrency, ProhibitedTimeSyncRefusesTheStartAndTheRunEndsWithTeardown) {
  const duv_test::ChildResult run = duv_test::run_child(
      {"unshare", "--user", "--map-root-user", "--net", "--", DUV_REFUSED_START_PROBE}, 150s);
  EXPECT_EQ(run.exit_code, 0) << run.deadline_note << run.stdout_text << run.stderr_text;
  EXPECT_EQ(run.stdout_text.find("FAIL"), std::string::npos) << run.stdout_text;
}

}  // namespace
