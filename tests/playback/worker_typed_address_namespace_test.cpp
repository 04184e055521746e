// Typed receiver addresses, end to end: the probe program runs a whole worker
// session against the receiver emulator inside a user and network namespace
// made by the unshare program before the probe starts (see
// typed_address_probe.cpp), so no thread of this process is carried across a
// fork. The probe's own waits are bounded and it reports what it found; the
// limit here only guards against a hang.
#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

std::string probe_report(const char* which) {
  const duv_test::ChildResult run = duv_test::run_child(
      {"unshare", "--user", "--map-root-user", "--net", "--", DUV_TYPED_ADDRESS_PROBE, which}, 150s);
  std::string report = run.deadline_note + run.stdout_text + run.stderr_text;
  if (run.exit_code != 0 && report.find("FAIL") == std::string::npos) {
    report += "FAIL: probe exit " + std::to_string(run.exit_code);
  }
  return report;
}

// "[fe80::2%v0]:port", as the address hint suggests and host lookup answers:
// the interface name reaches the connect as its index.
TEST(PlaybackWorkerTypedAddress, NamedZoneReachesAReceiverAcrossALinkLocalLink) {
  const std::string report = probe_report("named-zone");
  EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
}

// A receiver picked from the list with IPv6 preferred that refuses IPv6 is
// still reached over its listed IPv4 address.
TEST(PlaybackWorkerTypedAddress, ListedReceiverThatRefusesIpv6IsReachedOverIpv4) {
  const std::string report = probe_report("ipv6-refused");
  EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
}

}  // namespace
