// A host-name lookup and the stop, inside a user, network and mount namespace
// of the test's own whose only name server never answers (silent_resolver.h):
// what reaches that server shows whether a lookup was started.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "support/child_checks.h"
#include "platform/host_lookup.h"
#include "support/silent_resolver.h"
#include "support/netns.h"
#include "support/starvation_report.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// A mount namespace of the child's own, so that the name server's
// configuration replaces /etc/resolv.conf for this child only.
std::string enter_mount_namespace() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("FAIL: mount namespace: ") + std::strerror(errno) + "\n";
  }
  return {};
}

std::string stop_before_and_during_a_lookup() {
  ChildChecks c;
  c.report = enter_mount_namespace();
  if (!c.report.empty()) return c.report;
  const duv_test::ScopedTempCwd dir;
  const SilentResolver resolver(dir.path());
  c.check(resolver.error().empty(), resolver.error());
  if (!c.report.empty()) return c.report;

  // Raised beforehand: nothing is asked, nothing is left for the resolver.
  const std::atomic<bool> raised{true};
  const HostLookupResult before = resolve_host_name("receiver.never-asked.test", false, raised);
  c.check(before.abandoned_by_stop && !before.address.has_value(), "a raised stop did not end the lookup");
  c.check(!resolver.query_arrived(500), "a lookup was started although the stop was already raised");

  // The same server sees a lookup that is started, which a stop then abandons.
  std::atomic<bool> stop{false};
  bool asked = false;
  std::thread stopper([&] {
    asked = resolver.query_arrived(30000);
    stop.store(true);
  });
  const HostLookupResult during = resolve_host_name("receiver.asked.test", false, stop);
  stopper.join();
  c.check(asked, "the started lookup's query never reached the name server; " + duv_test::host_load_text());
  c.check(during.abandoned_by_stop && !during.address.has_value(), "the stop did not abandon the waiting lookup");
  return c.report;
}

TEST(HostLookup, AStopAlreadyRaisedStartsNoLookupAndOneRaisedDuringItAbandonsIt) {
  const NamespaceRun run = run_in_network_namespace(stop_before_and_during_a_lookup, 90000ms);
  EXPECT_TRUE(run.created) << run.report;
  EXPECT_EQ(run.report, "");
}

}  // namespace
