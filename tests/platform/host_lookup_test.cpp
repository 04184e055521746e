// A host-name lookup and the stop, inside a user, network and mount namespace
// of the test's own whose only name server never answers (silent_resolver.h):
// what reaches that server shows whether a lookup was started.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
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
  c.check(before.abandoned_by_stop && before.addresses.empty(), "a raised stop did not end the lookup");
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
  c.check(during.abandoned_by_stop && during.addresses.empty(), "the stop did not abandon the waiting lookup");
  return c.report;
}

std::string joined(const std::vector<std::string>& addresses) {
  std::string text;
  for (const std::string& address : addresses) text += (text.empty() ? "" : " ") + address;
  return text;
}

// A name with three addresses in a hosts file of the child's own, bound over
// /etc/hosts: every one of them comes back, each once, the preferred family
// first and each family in the file's order; a name the file lacks has none.
std::string every_address_of_a_name() {
  ChildChecks c;
  c.report = enter_mount_namespace();
  if (!c.report.empty()) return c.report;
  const duv_test::ScopedTempCwd dir;
  const std::filesystem::path hosts = dir.path() / "hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n10.77.0.2 rcvr.test\nfd77::3 rcvr.test\n10.77.0.3 rcvr.test\n"
                          "10.77.0.2 rcvr.test\n";
  c.check(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0,
          std::string("bind mount over /etc/hosts: ") + std::strerror(errno));
  if (!c.report.empty()) return c.report;
  const std::atomic<bool> stop{false};
  struct Case {
    const char* name;
    bool prefer_ipv6;
    const char* addresses;
  };
  for (const Case& k : {Case{"rcvr.test", false, "10.77.0.2 10.77.0.3 fd77::3"},
                        Case{"rcvr.test", true, "fd77::3 10.77.0.2 10.77.0.3"}, Case{"gone.test", false, ""}}) {
    const HostLookupResult result = resolve_host_name(k.name, k.prefer_ipv6, stop);
    c.check(!result.abandoned_by_stop && joined(result.addresses) == k.addresses,
            std::string(k.name) + " prefer_ipv6=" + (k.prefer_ipv6 ? "true" : "false") + " gave \"" +
                joined(result.addresses) + "\", not \"" + k.addresses + "\"");
  }
  return c.report;
}

TEST(HostLookup, ANameGivesEveryOneOfItsAddressesThePreferredFamilyFirst) {
  const NamespaceRun run = run_in_network_namespace(every_address_of_a_name, 60000ms);
  EXPECT_TRUE(run.created) << run.report;
  EXPECT_EQ(run.report, "");
}

TEST(HostLookup, AStopAlreadyRaisedStartsNoLookupAndOneRaisedDuringItAbandonsIt) {
  const NamespaceRun run = run_in_network_namespace(stop_before_and_during_a_lookup, 90000ms);
  EXPECT_TRUE(run.created) << run.report;
  EXPECT_EQ(run.report, "");
}

}  // namespace
