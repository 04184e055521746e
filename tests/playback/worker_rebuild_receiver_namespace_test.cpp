// A rebuild goes back only to the receiver it lost, end to end: the probe
// program runs a whole worker session against receiver emulators inside a
// user and network namespace made by the unshare program before the probe
// starts (see rebuild_receiver_probe.cpp), so no thread of this process is
// carried across a fork. The probe's own waits are bounded and it reports
// what it found; the limit here only guards against a hang.
#include <gtest/gtest.h>

#include <iostream>

#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

std::string rebuild_probe_report(std::vector<std::string> unshare, const char* which, const char* row = nullptr) {
  unshare.insert(unshare.end(), {"--", DUV_REBUILD_RECEIVER_PROBE, which});
  if (row != nullptr) unshare.emplace_back(row);
  const duv_test::ChildResult run = duv_test::run_child(unshare, 200s);
  std::string report = run.deadline_note + run.stdout_text + run.stderr_text;
  if (run.exit_code != 0 && report.find("FAIL") == std::string::npos) {
    report += "FAIL: probe exit " + std::to_string(run.exit_code);
  }
  std::cout << run.stdout_text;
  return report;
}

// Each a suite of its own, so that each has a process of its own.

// Two receivers found by multicast DNS, nothing typed: the lost one comes back
// at a new address, and the other one never hears from the rebuild.
TEST(PlaybackWorkerScannedRebuildConcurrency, AScannedReceiverIsFoundAgainByItsIdentityNeverSwappedForAnother) {
  const std::string report = rebuild_probe_report({"unshare", "--user", "--map-root-user", "--net"}, "scanned");
  EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
}

// No multicast DNS: the receivers are scan hits that all carry the same
// placeholder id. Another device that came up meanwhile is asked who it is and
// never paired with; the lost receiver, back at a new address, is.
TEST(PlaybackWorkerScannedRebuildConcurrency, WithoutMulticastDnsAnotherDeviceIsNeverPlayedTo) {
  const std::string report =
      rebuild_probe_report({"unshare", "--user", "--map-root-user", "--net"}, "scanned-without-mdns");
  EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
}

// A scan hit that refuses the Play's connect and then leaves the scan: the
// end line names what it did.
TEST(PlaybackWorkerRefusedScanHit, TheEndLineSaysTheReceiverRefusedAndWasNotFoundAgain) {
  const std::string report = rebuild_probe_report({"unshare", "--user", "--map-root-user", "--net"}, "refused-scan-hit");
  EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
}

// No multicast DNS: the receiver that dropped the session stays away, and the
// rebuild's scans find only a device that accepts port 7000 and never says who
// it is. The end line names the receiver the Play lost.
TEST(PlaybackWorkerMuteScanHit, TheEndLineNamesTheLostReceiverNotTheHitTried) {
  const std::string report = rebuild_probe_report({"unshare", "--user", "--map-root-user", "--net"}, "mute-scan-hit");
  EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
}

// A typed host name is looked up again before each attempt after the first.
// Not a concurrency test: the resolver's helper thread, which the C library
// starts for an asynchronous lookup, is one ThreadSanitizer cannot follow.
TEST(PlaybackWorkerTypedNameRebuild, ATypedNameIsLookedUpAgainAndReachesTheReceiverAtItsNewAddress) {
  const std::string report = rebuild_probe_report({"unshare", "--user", "--map-root-user", "--net", "--mount"}, "typed-name");
  EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
}

// A typed name with two addresses: the receiver moves from the first to the
// second, and the rebuild's attempts go through the name's addresses.
TEST(PlaybackWorkerTypedNameRebuild, ATypedNameWithTwoAddressesReachesTheReceiverAtTheSecond) {
  const std::string report =
      rebuild_probe_report({"unshare", "--user", "--map-root-user", "--net", "--mount"}, "typed-name-second-address");
  EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
}

// The receiver at the name's second address pairs and is not ready yet: the
// rebuild keeps asking it there, never going back to the first address.
TEST(PlaybackWorkerTypedNameRebuild, ATypedNameStaysAtTheAddressWhereTheReceiverPaired) {
  const std::string report = rebuild_probe_report({"unshare", "--user", "--map-root-user", "--net", "--mount"},
                                                  "typed-name-stays-where-it-paired");
  EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
}

// The rebuild's identity matrix, end to end: one row a process of its own
// (rebuild_receiver_probe.cpp names the rows). No pairing with another device,
// nothing attempted or said after the Stop, every line true.
class PlaybackWorkerRebuildMatrix : public testing::TestWithParam<const char*> {};

TEST_P(PlaybackWorkerRebuildMatrix, PairsOnlyWithTheChosenReceiverAndNothingAfterAStop) {
  const std::string report =
      rebuild_probe_report({"unshare", "--user", "--map-root-user", "--net"}, "matrix", GetParam());
  EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Rows, PlaybackWorkerRebuildMatrix,
                         testing::Values("mdns-info-none-other-device", "mdns-info-failure-once-other-device",
                                         "mdns-info-malformed-same-device", "scan-info-id-stop-in-look-up",
                                         "mdns-info-id-stop-in-pause", "mdns-info-id-stop-in-get-info",
                                         "mdns-info-id-stop-in-pairing", "scan-info-id-back-among-hits",
                                         "mdns-info-id-other-device-without-id"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

}  // namespace
