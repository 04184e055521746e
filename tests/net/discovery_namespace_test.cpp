// Discovery against real, independent peers inside network namespaces that
// the test creates: a python3-zeroconf responder advertising fake receivers,
// and plain TCP listeners on port 7000 for the scan fallback.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "support/child_checks.h"
#include "support/host_stall_witness.h"
#include "discovery_link.h"
#include "net/discovery.h"
#include "net/mdns_browse.h"
#include "net/receiver_merge.h"
#include "net/tcp_scan.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Everything a test may ask about one finished scan. `log` is what was written to standard output
// and `trace` what went to standard error; `receivers` and `proof` hold whatever the publisher's
// callbacks stored last, or their starting values if a callback was not called.
struct ScanOutcome {
  std::string log;
  std::string trace;
  std::vector<ReceiverRecord> receivers;
  TransportChainProof proof;
  // Covers scan_thread_main alone; setting up and reading back the captures is left out.
  long long elapsed_ms = 0;
  // The scan's span on the steady clock, for the host stalls within it.
  int64_t from_ns = 0;
  int64_t to_ns = 0;
};

// Scans with a publisher that records into the outcome: receivers start as
// the list the window showed before the scan, the proofs start empty.
ScanOutcome scan(int32_t seconds, bool prefer_ipv6, std::vector<ReceiverRecord> earlier = {}) {
  // Both variables must be set before the scan runs, since the tests search the console log and
  // the mDNS trace for exact texts.
  duv_test::ScopedEnv console("ZEVADEZ_CONSOLE_LOG", "1");
  duv_test::ScopedEnv trace("ZEVADEZ_MDNS_TRACE", "1");
  ScanOutcome outcome;
  outcome.receivers = std::move(earlier);
  ScanPublisher publisher;
  publisher.prefer_ipv6 = [prefer_ipv6] { return prefer_ipv6; };
  // The callbacks write straight into `outcome`, which is declared before the publisher and so
  // outlives it. A scan that publishes nothing leaves `earlier` in place, which is how the stop
  // test sees that the list was kept.
  publisher.publish_receivers = [&](const std::vector<ReceiverRecord>& receivers) { outcome.receivers = receivers; };
  publisher.publish_endpoint_proofs = [&](const TransportChainProof& proof) { outcome.proof = proof; };
  // Descriptors 1 and 2 belong to the whole process, so anything printed between here and finish()
  // lands in the outcome, not on the console. Notes and checks are therefore made only after
  // scan() has returned.
  FdCapture out(1);
  FdCapture err(2);
  // The stall clock is read before the steady clock here and after it at the end, so the span
  // searched for stalls encloses the measured time. A stall that lengthened `elapsed_ms` cannot
  // fall outside it.
  outcome.from_ns = duv_test::host_stall_clock_ns();
  const auto start = Clock::now();
  // The caller raises this flag, not scan_thread_main. The stop test's helper thread waits for it,
  // and the responder test checks that the scan has lowered it again.
  g_scan_running = true;
  // Runs on the calling thread, so the scan is over when this returns. The last field is the label
  // that comes back in the log as "SCAN_THREAD_DONE: label=namespace".
  scan_thread_main(ScanRequest{"", "", seconds, "namespace"}, publisher);
  outcome.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  outcome.to_ns = duv_test::host_stall_clock_ns();
  outcome.trace = err.finish();
  outcome.log = out.finish();
  return outcome;
}

// What a stalled host may spoil as a whole, a scan of a second or a look-up
// with a deadline, is measured again while it came out wrong and the host
// stalled within its span (the outcome's from_ns..to_ns), three times at
// most: a host that never lets it run still fails it. Each retry is noted.
template <typename Measure, typename Good>
auto measured_past_stalls(ChildChecks& c, const Measure& measure, const Good& good) {
  // The outcome returned may still be a bad one, so callers check it again. If the first two tries
  // are bad and stalled, two notes are written and the third result is returned whatever it is; a
  // bad result without a stall is returned at once, so a real fault is not hidden by retrying.
  for (int attempt = 1;; ++attempt) {
    auto outcome = measure();
    if (attempt == 3 || good(outcome) || duv_test::host_stalls_between(outcome.from_ns, outcome.to_ns).empty()) {
      return outcome;
    }
    // The word TIMING at the start matters: run_checked looks for it and prints such lines even
    // when the test passes.
    c.note("TIMING measured again after " + duv_test::host_stalls_text(outcome.from_ns, outcome.to_ns));
  }
}

// Joins the names with "|", so that one string comparison checks number, names and order together,
// as in "Attic|Kitchen|Living Room". An empty list gives an empty string.
std::string names_of(const std::vector<ReceiverRecord>& receivers) {
  std::string names;
  for (const auto& r : receivers) names += (names.empty() ? "" : "|") + r.name;
  return names;
}

// Runs a test body in a fresh network namespace and turns its text report into gtest results. A
// body signals failure by the word "FAIL" in the text it returns, so returning `link.failures`
// early fails the test in the same way as a failed check. The exit code is checked as well, for a
// body that ended badly without reporting.
std::string run_checked(const std::function<std::string()>& body, std::chrono::milliseconds deadline) {
  const NamespaceRun run = run_in_network_namespace(body, deadline);
  // A host that cannot make the namespace fails the test; it is not skipped.
  if (!run.created) ADD_FAILURE() << "a test network namespace is required and could not be made: " << run.report;
  EXPECT_EQ(run.exit_code, 0) << run.report;
  EXPECT_EQ(run.report.find("FAIL"), std::string::npos) << run.report;
  // Prints each note from "TIMING" to the end of its line. For a last line without a newline,
  // find() gives npos and the huge length is cut by substr() at the end of the report.
  for (size_t at = run.report.find("TIMING"); at != std::string::npos; at = run.report.find("TIMING", at + 1)) {
    std::cout << run.report.substr(at, run.report.find('\n', at) - at) << std::endl;
  }
  return run.report;
}

// The script comes first because start_discovery_link puts these arguments right after the
// interpreter. Each further argument is a name with its addresses. Attic, with the extra "ar",
// shows up with two services and the others with three, which makes the 2 + 3 + 3 = 8 records the
// tests expect. The addresses must match those in responder_plan.
const std::vector<std::string> kResponderArgs{
    peer_script("mdns_responder.py"), "Attic=10.77.0.2,fd77::2,ar", "Kitchen=10.77.0.3,fd77::3",
    "Living Room=10.77.0.4,fd77::4"};

DiscoveryLinkPlan responder_plan() {
  DiscoveryLinkPlan plan;
  plan.peer_ipv4 = {"10.77.0.2/28", "10.77.0.3/28", "10.77.0.4/28"};
  plan.peer_ipv6 = {"fd77::2/64", "fd77::3/64", "fd77::4/64"};
  return plan;
}

void check_receivers(ChildChecks& c, const ScanOutcome& o) {
  c.check(names_of(o.receivers) == "Attic|Kitchen|Living Room", "receivers in key order: " + names_of(o.receivers));
  // The name check above has already recorded the failure; leaving here keeps the indexing below
  // within the list.
  if (o.receivers.size() != 3) return;
  // Index 1 is Kitchen only because the list is in key order, which the first check establishes.
  const ReceiverRecord& kitchen = o.receivers[1];
  c.check(kitchen.device_id == "AA:BB:CC:00:00:02" && kitchen.raop_device_id == "AA:BB:CC:00:00:02",
          "kitchen ids: " + kitchen.device_id + " " + kitchen.raop_device_id);
  // The RAOP id is the device id without its colons: AA:BB:CC:00:00:02 becomes AABBCC000002.
  c.check(kitchen.raop_id == "AABBCC000002" && kitchen.host == "Kitchen.local", "kitchen raop id and host");
  c.check(kitchen.companion_port == 49153 && kitchen.raop_transport == "UDP", "kitchen ports and transport");
  const auto& addrs = kitchen.addrs;
  const bool has_v4 = std::find(addrs.begin(), addrs.end(), "10.77.0.3") != addrs.end();
  const bool has_v6 = std::find(addrs.begin(), addrs.end(), "fd77::3") != addrs.end();
  c.check(has_v4 && has_v6, "kitchen addresses over both families: " + format_receiver_record(kitchen));
  // Attic stands for a receiver without a companion service: merging must leave that field empty
  // and keep just the two raw services it did advertise.
  c.check(o.receivers[0].companion_instance.empty() && o.receivers[0].raw_services.size() == 2,
          "attic has only two services");
}

TEST(DiscoveryNamespace, ResponderReceiversArePublishedMergedInKeyOrderWithProofs) {
  run_checked(
      [] {
        ChildChecks c;
        DiscoveryLink link = start_discovery_link(responder_plan(), kResponderArgs);
        if (!link.failures.empty()) return link.failures;
        // The long scan prefers IPv4, and the full log is checked on it. The short one further
        // down repeats the receiver checks with IPv6 preferred.
        const ScanOutcome v4 = scan(5, false);
        check_receivers(c, v4);
        // Eight raw services, two from Attic and three each from the other two, must merge into
        // three devices.
        c.contains(v4.log, "Scan records=8 merged_devices=3", "log");
        // The choice falls on Kitchen although Attic stands first in the list, so being first in
        // key order does not decide it.
        c.contains(v4.log, "Selected receiver: Kitchen model=AudioAccessory5,1 device_id=AA:BB:CC:00:00:02", "log");
        c.contains(v4.log,
                   "M7 BONJOUR_MERGE_PROOF: true same_physical=true airplay=true raop=true companion=true "
                   "device_id=AA:BB:CC:00:00:02 raop_device_id=AA:BB:CC:00:00:02 host=Kitchen.local devices=3 "
                   "raw_airplay=Kitchen._airplay._tcp.local raw_raop=AABBCC000002@Kitchen._raop._tcp.local "
                   "raw_companion=Kitchen._companion-link._tcp.local",
                   "log");
        // "RAOP_IPV4_ENDPOINT_PROOF" is a fixed label: the IPv6 scan below expects it too, with
        // selected_family=ipv6. Only the fields after it tell which family was chosen.
        c.contains(v4.log,
                   "M8 RAOP_IPV4_ENDPOINT_PROOF: true selected_endpoint=10.77.0.3:7000 selected_family=ipv4 "
                   "selected_port=7000 raop_port=7000 transport=UDP endpoint_is_playback_raop=true",
                   "log");
        c.contains(v4.log, "zeVAdez SCAN_THREAD_DONE: label=namespace", "log");
        c.check(v4.proof.m7 && v4.proof.m8, "control session proofs stored");
        // scan() set the flag itself, so finding it false means that scan_thread_main cleared it
        // on its way out.
        c.check(!g_scan_running, "running flag cleared");
        // The scan preferred IPv4, yet queries must go out over IPv6 too: the preference concerns
        // the endpoint that is selected, not the families that are asked.
        c.contains(v4.trace, "family=ipv6 iface=", "trace");
        c.contains(v4.trace, "phase=instance-srv-txt-qu-new-question", "trace");
        c.note("TIMING responder scan seconds=5 prefer_ipv6=false elapsed_ms=" + std::to_string(v4.elapsed_ms));

        const ScanOutcome v6 = scan(1, true);
        check_receivers(c, v6);
        c.contains(v6.log, "M8 RAOP_IPV4_ENDPOINT_PROOF: true selected_endpoint=[fd77::3]:7000 selected_family=ipv6",
                   "ipv6 log");
        c.note("TIMING responder scan seconds=1 prefer_ipv6=true elapsed_ms=" + std::to_string(v6.elapsed_ms));
        return c.report;
      },
      60000ms);
}

// Closing the window or pressing Stop during a long scan ends it at once: the
// browse and the TCP fallback watch the scan's stop, and the list stays as it was.
TEST(DiscoveryNamespace, StopEndsALongScanAtOnceAndKeepsTheListAsItWas) {
  run_checked(
      [] {
        ChildChecks c;
        DiscoveryLink link = start_discovery_link(responder_plan(), kResponderArgs);
        if (!link.failures.empty()) return link.failures;
        ReceiverRecord earlier;
        earlier.name = "Earlier";
        // Must be cleared before the helper thread starts; cleared later, it could wipe out the
        // stop that thread has just requested.
        g_scan_stop = false;
        // Waits for the running flag so that the stop arrives once scan() has been entered. The
        // wait's result is dropped on purpose: after 10 s the stop is set anyway, so the 120 s
        // scan does not run its full length.
        std::thread stopper([] {
          (void)duv_test::wait_until([] { return g_scan_running.load(); }, 10s);
          g_scan_stop = true;
        });
        // The list starts with one receiver that the peer does not advertise, so a published
        // result would replace it visibly.
        const ScanOutcome o = scan(120, false, {earlier});
        // Joining comes before the reset, or the thread could raise the stop again after it was
        // cleared.
        stopper.join();
        g_scan_stop = false;
        // A host that stood still held the scan and its stop alike.
        const long long stalled_ms = duv_test::host_stalled_ns(o.from_ns, o.to_ns) / 1'000'000;
        // Two seconds are allowed, plus the time the host stood still: with 3 s of stalls the
        // limit is 5000 ms, still far from the 120 s asked for.
        c.check(o.elapsed_ms < 2000 + stalled_ms, "a 120 s scan ended " + std::to_string(o.elapsed_ms) +
                                                      " ms after its start although stopped at once; " +
                                                      duv_test::host_stalls_text(o.from_ns, o.to_ns) + "; loadavg " +
                                                      duv_test::read_file_text("/proc/loadavg"));
        c.check(names_of(o.receivers) == "Earlier", "list left as it was: " + names_of(o.receivers));
        c.contains(o.log, "Receiver scan stopped before its end; the receiver list was left as it was.", "log");
        c.contains(o.log, "zeVAdez SCAN_THREAD_DONE: label=namespace", "log");
        c.note("TIMING stopped scan elapsed_ms=" + std::to_string(o.elapsed_ms));
        return c.report;
      },
      60000ms);
}

// A look-up for one receiver (as a rebuild makes) with the longest scan
// setting: it ends as soon as that receiver has answered with an address, at
// its own deadline when the receiver is not there, and at once when stopped.
struct LookupCase {
  const char* name;
  const char* device_id;
  int deadline_ms;  // 0: none of the look-up's own
  int stop_ms;      // 0: never stopped
  // Lower bound, which catches a look-up that gives up too early: an absent receiver has to be
  // waited for until the deadline or the stop.
  int at_least_ms;
  int at_most_ms;   // generous: a loaded host; a whole scan would take 120000
  bool found;
};

// A receiver known by its id but still without an address does not count, since nothing could
// connect to it. The same test serves as the look-up's end condition and as the final verdict, so
// the two cannot disagree.
bool has_receiver_with_address(const std::vector<ReceiverRecord>& receivers, const std::string& device_id) {
  return std::any_of(receivers.begin(), receivers.end(),
                     [&](const ReceiverRecord& r) { return r.device_id == device_id && !r.addrs.empty(); });
}

// Runs its cases one after another against the same responder, so the link is set up only once.
// Each case asks for 120 s and has to be ended by something else.
std::string one_receiver_lookups() {
  ChildChecks c;
  // The browse alone: a look-up that hears nothing gives way to the port scan
  // before its deadline, which the test after this one judges.
  duv_test::ScopedEnv browse_only("ZEVADEZ_ENABLE_TCP_RAOP_FALLBACK", "off");
  DiscoveryLink link = start_discovery_link(responder_plan(), kResponderArgs);
  if (!link.failures.empty()) return link.failures;
  // The first case has neither deadline nor stop, so only the `enough` test can end it within 10
  // s. The other two ask for an id ending in 99, which the responder does not advertise: one must
  // run to its 1500 ms deadline, the other until the stop at 500 ms.
  for (const LookupCase& k : {LookupCase{"answers at once", "AA:BB:CC:00:00:02", 0, 0, 0, 10000, true},
                              LookupCase{"not there", "AA:BB:CC:00:00:99", 1500, 0, 1500, 6000, false},
                              LookupCase{"stopped", "AA:BB:CC:00:00:99", 0, 500, 500, 5000, false}}) {
    // Declared before `end`, because the `enough` callback keeps a reference to it.
    const std::string wanted = k.device_id;
    LookupEnd end;
    if (k.deadline_ms > 0) end.deadline = Clock::now() + std::chrono::milliseconds(k.deadline_ms);
    // The callback is handed raw services, while the test needs a device id and an address on one
    // record, so they are merged first, just as the final result is.
    end.enough = [&wanted](const std::vector<DiscoveredService>& heard) {
      return has_receiver_with_address(merge_receiver_records(heard), wanted);
    };
    // A stop flag for each case, separate from g_scan_stop, so that the stop of one case cannot
    // end the next.
    std::atomic<bool> stop{false};
    // With `stop_ms` 0 the thread ends at once and the flag stays false. The thread refers to
    // `stop` and `k`, so it must be joined before the loop's body ends.
    std::thread stopper([&] {
      if (k.stop_ms == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(k.stop_ms));
      stop = true;
    });
    const int64_t from_ns = duv_test::host_stall_clock_ns();
    const auto start = Clock::now();
    const std::vector<ReceiverRecord> heard = merge_receiver_records(discover_receivers(120, stop, end));
    const long long elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    const int64_t to_ns = duv_test::host_stall_clock_ns();
    // Joined after the end time was taken, so that waiting for a thread still asleep does not
    // count as look-up time.
    stopper.join();
    const bool found = has_receiver_with_address(heard, wanted);
    c.check(found == k.found, std::string(k.name) + ": the receiver was " + (found ? "" : "not ") + "found");
    // A host that stood still held the look-up past its end as long.
    const long long at_most_ms = k.at_most_ms + duv_test::host_stalled_ns(from_ns, to_ns) / 1'000'000;
    // Stalls widen only the upper bound, because they can lengthen a look-up but not shorten it.
    // With 2 s of stalls the "not there" case may take 1500 to 8000 ms.
    c.check(elapsed_ms >= k.at_least_ms && elapsed_ms <= at_most_ms,
            std::string(k.name) + ": a 120 s look-up ended after " + std::to_string(elapsed_ms) + " ms, not within " +
                std::to_string(k.at_least_ms) + ".." + std::to_string(at_most_ms) + "; " +
                duv_test::host_stalls_text(from_ns, to_ns) + "; loadavg " + duv_test::read_file_text("/proc/loadavg"));
    c.note("TIMING one-receiver look-up (" + std::string(k.name) + ") setting=120s elapsed_ms=" +
           std::to_string(elapsed_ms));
  }
  return c.report;
}

// The 90 s leave room for the slowest run that can still pass: the waits in the link's set-up add
// up to at most 45 s, and the upper bounds of the three cases to 21 s, not counting stalls.
TEST(DiscoveryNamespace, ALookupForOneReceiverEndsWhenItAnswersAtItsDeadlineOrAtTheStop) {
  run_checked(one_receiver_lookups, 90000ms);
}

TEST(DiscoveryNamespace, TwoBrowseSessionsAtOnceShareTheMulticastPort) {
  run_checked(
      [] {
        ChildChecks c;
        DiscoveryLink link = start_discovery_link(responder_plan(), kResponderArgs);
        if (!link.failures.empty()) return link.failures;
        std::vector<DiscoveredService> first;
        std::vector<DiscoveredService> second;
        // Neither session is stopped early; each runs for its two seconds.
        const std::atomic<bool> never{false};
        // The worker writes only `first` and this thread only `second`, and both are read after
        // the join, so no lock is needed. The two browses overlap within one process and compete
        // for the same port.
        std::thread worker([&] { first = run_mdns_browse(2, never); });
        second = run_mdns_browse(2, never);
        worker.join();
        // Each session must hear all 2 + 3 + 3 = 8 services. If the sessions split the answers
        // between them, one count or both would fall short.
        c.check(first.size() == 8, "first session found " + std::to_string(first.size()));
        c.check(second.size() == 8, "second session found " + std::to_string(second.size()));
        return c.report;
      },
      60000ms);
}

TEST(DiscoveryNamespace, Ipv6OnlyLinkFindsReceiversWithScopedLinkLocalAddresses) {
  run_checked(
      [] {
        ChildChecks c;
        DiscoveryLinkPlan plan;
        // An empty own address makes configure_own_side skip IPv4, and `peer_ipv4` is empty by
        // default, so neither end of the link gets an IPv4 address.
        plan.own_ipv4.clear();
        // The planned fe80::3 counts as one link-local address, so the link is taken as ready only
        // when v1 has at least two: this one and the kernel's own.
        plan.peer_ipv6 = {"fd77::3/64", "fe80::3/64"};
        DiscoveryLink link =
            start_discovery_link(plan, {peer_script("mdns_responder.py"), "Kitchen=fd77::3,fe80::3"});
        if (!link.failures.empty()) return link.failures;
        const ScanOutcome o = scan(2, false);
        c.check(names_of(o.receivers) == "Kitchen", "receivers: " + names_of(o.receivers));
        // A link-local address needs the zone of the interface it was heard on, which is the
        // test's own v0 and not the peer's v1. The index is looked up at run time; were it 2, the
        // address would read fe80::3%2.
        const std::string scoped = "fe80::3%" + std::to_string(if_nametoindex("v0"));
        if (o.receivers.size() == 1) {
          const auto& addrs = o.receivers[0].addrs;
          c.check(std::find(addrs.begin(), addrs.end(), scoped) != addrs.end(),
                  "scoped link-local address " + scoped + " in " + format_receiver_record(o.receivers[0]));
        }
        c.contains(o.log, "M7 BONJOUR_MERGE_PROOF: true", "log");
        // IPv6 was not preferred, but without an IPv4 address it has to be used. The global
        // fd77::3 must win over the link-local fe80::3.
        c.contains(o.log, "M8 RAOP_IPV4_ENDPOINT_PROOF: true selected_endpoint=[fd77::3]:7000 selected_family=ipv6",
                   "log");
        c.note("TIMING ipv6-only responder scan seconds=2 elapsed_ms=" + std::to_string(o.elapsed_ms));
        return c.report;
      },
      60000ms);
}

TEST(DiscoveryNamespace, TcpScanFindsPort7000ListenersWhenNothingAnswersMulticast) {
  run_checked(
      [] {
        ChildChecks c;
        DiscoveryLinkPlan plan;
        // One listener is on the link's own /28, the other in a network that v0 has no address in.
        // The second is reached only through the route in the next line.
        plan.peer_ipv4 = {"10.77.0.3/28", "10.78.0.2/24"};
        plan.own_routes = {"10.78.0.0/24"};
        DiscoveryLink link =
            start_discovery_link(plan, {peer_script("tcp7000_listeners.py"), "10.77.0.3", "10.78.0.2"});
        if (!link.failures.empty()) return link.failures;
        duv_test::ScopedEnv subnets("ZEVADEZ_SCAN_SUBNETS", "10.78.0.0/30");
        // A port scan learns nothing but the address, which therefore serves as the receiver's
        // name.
        const auto both_heard = [](const ScanOutcome& o) { return names_of(o.receivers) == "10.77.0.3|10.78.0.2"; };
        // One second is short enough for a stalled host to spoil, so the scan may be repeated; the
        // check that follows judges the last result.
        const ScanOutcome found = measured_past_stalls(c, [] { return scan(1, false); }, both_heard);
        c.check(both_heard(found), "scan hits: " + names_of(found.receivers) + "; " +
                                       duv_test::host_stalls_text(found.from_ns, found.to_ns));
        c.contains(found.trace, "real Bonjour returned zero records; WIP00008K TCP RAOP discovery hint fallback", "trace");
        c.contains(found.log, "    am = AirPlay/RAOP candidate", "log");
        c.contains(found.log, "Selected receiver: 10.77.0.3 model=AirPlay/RAOP candidate device_id= raop_id=QOSCAN", "log");
        // With no Bonjour records there is nothing to merge, so M7 is false. M8 is still true: an
        // endpoint found by its open port is enough for that proof.
        c.contains(found.log, "M7 BONJOUR_MERGE_PROOF: false same_physical=false", "log");
        c.contains(found.log, "M8 RAOP_IPV4_ENDPOINT_PROOF: true selected_endpoint=10.77.0.3:7000", "log");
        c.note("TIMING tcp scan fallback seconds=1 elapsed_ms=" + std::to_string(found.elapsed_ms));

        // Set only now, so that the first scan ran with the fallback on. The listeners are still
        // there, so an empty result can come only from the switch.
        duv_test::ScopedEnv off("ZEVADEZ_ENABLE_TCP_RAOP_FALLBACK", "off");
        const ScanOutcome none = scan(1, false);
        c.check(none.receivers.empty(), "fallback off finds nothing");
        c.contains(none.log, "Scan records=0 merged_devices=0", "log");
        c.contains(none.log, "No receiver selected. Enter IPv4 address for direct boundary playback.", "log");
        c.check(!none.proof.m7 && !none.proof.m8, "proofs untouched when nothing was chosen");
        return c.report;
      },
      60000ms);
}

// A look-up with a deadline of its own (as a rebuild's, within its minute)
// where nothing answers multicast: the port scan still runs before that
// deadline and finds the receiver's port 7000, however short the look-up.
std::string lookups_without_multicast() {
  ChildChecks c;
  DiscoveryLinkPlan plan;
  plan.peer_ipv4 = {"10.77.0.3/28"};
  DiscoveryLink link = start_discovery_link(plan, {peer_script("tcp7000_listeners.py"), "10.77.0.3"});
  if (!link.failures.empty()) return link.failures;
  struct Case {
    // In the last two cases this is 120 s against a deadline of 2 s or 1 s, so the time for the
    // port scan has to be taken from the deadline and not from the setting.
    uint32_t seconds;  // the scan setting
    int deadline_ms;   // from the look-up's start
  };
  struct Outcome {
    std::vector<DiscoveredService> heard;
    long long elapsed_ms = 0;
    // measured_past_stalls reads these two by name, so any outcome type given to it needs both.
    int64_t from_ns = 0;
    int64_t to_ns = 0;
  };
  // Exactly one service is expected. These are raw services and not merged records, and a
  // port-scan hit carries the address as its host.
  const auto heard_the_one = [](const Outcome& o) {
    return o.heard.size() == 1 && o.heard.front().host == "10.77.0.3";
  };
  for (const Case& k : {Case{3, 6000}, Case{3, 3000}, Case{120, 2000}, Case{120, 1000}}) {
    const Outcome o = measured_past_stalls(
        c,
        [&k] {
          // Each attempt starts with an empty outcome and a new deadline, so a repeated look-up
          // inherits nothing from the spoiled one.
          Outcome o;
          const std::atomic<bool> stop{false};
          LookupEnd end;
          o.from_ns = duv_test::host_stall_clock_ns();
          const auto start = Clock::now();
          // Counted from the same instant as `elapsed_ms`, so the two can be compared directly.
          end.deadline = start + std::chrono::milliseconds(k.deadline_ms);
          o.heard = discover_receivers(k.seconds, stop, end);
          o.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
          o.to_ns = duv_test::host_stall_clock_ns();
          return o;
        },
        heard_the_one);
    const std::string label = "setting " + std::to_string(k.seconds) + " s, deadline " + std::to_string(k.deadline_ms) +
                              " ms: ";
    const std::string stalls = duv_test::host_stalls_text(o.from_ns, o.to_ns);
    c.check(heard_the_one(o), label + "the port scan heard " + std::to_string(o.heard.size()) +
                                  " receivers, not the one at 10.77.0.3; " + stalls);
    // A probe started just before the deadline ends at its own time-out;
    // generous beyond that for a loaded host, and a host that stood still
    // held the look-up past its deadline as long.
    const long long at_most_ms =
        k.deadline_ms + kScanProbeTimeoutMs + 2000 + duv_test::host_stalled_ns(o.from_ns, o.to_ns) / 1'000'000;
    // Only lateness is judged here. Ending before the deadline is fine, as the look-up may finish
    // once the port scan is through.
    c.check(o.elapsed_ms <= at_most_ms, label + "the look-up ran " + std::to_string(o.elapsed_ms) + " ms; " + stalls +
                                            "; loadavg " + duv_test::read_file_text("/proc/loadavg"));
    c.note("TIMING look-up without multicast (" + label + ") elapsed_ms=" + std::to_string(o.elapsed_ms));
  }
  return c.report;
}

// The deadlines add up to 12 s, or 36 s if stalls cause every case to be measured three times; the
// rest of the 90 s is for the link's set-up.
TEST(DiscoveryNamespace, ALookupWithADeadlineLeavesThePortScanItsShareWhenNothingAnswersMulticast) {
  run_checked(lookups_without_multicast, 90000ms);
}

TEST(DiscoveryNamespace, TakenPort5353MakesEveryQueryUnicastAndIpv6LessHostSkipsIpv6) {
  run_checked(
      [] {
        ChildChecks c;
        // This test has no peer and no veth pair: it uses only the bare namespace. "all" turns
        // IPv6 off on the interfaces that exist, "default" on those made later.
        c.check(write_sysctl("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1").empty(), "ipv6 off");
        c.check(write_sysctl("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1").empty(), "ipv6 off");
        // Only loopback, made multicast-capable: no usable IPv4 address anywhere.
        c.check(run_ip({"link", "set", "lo", "multicast", "on"}).empty(), "lo multicast");
        c.check(run_ip({"route", "add", "224.0.0.0/4", "dev", "lo"}).empty(), "multicast route");
        // Takes the port without SO_REUSEADDR or SO_REUSEPORT. Linux lets UDP sockets share a port
        // only if all of them ask for it, so the browse's own bind must fail whatever options it
        // sets. The socket stays open until the browse has returned.
        const int holder = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(5353);
        c.check(bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0, "holder takes 5353");
        duv_test::ScopedEnv trace("ZEVADEZ_MDNS_TRACE", "1");
        // A usable size must appear unchanged in the trace, while the -3 given for the send buffer
        // must be replaced by 262144.
        duv_test::ScopedEnv rcvbuf("ZEVADEZ_MDNS_RCVBUF", "65536");
        duv_test::ScopedEnv sndbuf("ZEVADEZ_MDNS_SNDBUF", "-3");
        FdCapture err(2);
        const std::atomic<bool> never{false};
        // Zero seconds still sends the queries, which is all the trace checks need; nobody is
        // there to answer.
        const auto services = run_mdns_browse(0, never);
        const std::string text = err.finish();
        close(holder);
        c.check(services.empty(), "nothing found");
        c.contains(text, "WIP00008L_MDNS_SOCKET_CAPACITY rcvbuf_request=65536 sndbuf_request=262144 "
                         "burst_parse_buffer=65536 rfc6762_compatible_client=true full_mdns_impl=false", "trace");
        c.contains(text, "bind IPv4 UDP 5353 failed WSA=", "trace");
        c.contains(text, "joined 224.0.0.251 iface=0.0.0.0", "trace");
        c.contains(text, "mdns_qu_initial_only=false mdns_qm_retransmit=false qu_after_initial_only_if_ephemeral=true "
                         "ipv4_join_count=1 ipv6_join_count=0", "trace");
        // The phase is named "qm", yet qu=1 is expected. Multicast answers go to port 5353, which
        // this socket could not bind, so even retransmitted queries have to ask for unicast
        // answers.
        c.contains(text, "sendto phase=browse-qm-rfc6762-retransmit family=ipv4 iface=0.0.0.0 qu=1 q=3", "trace");
        c.check(text.find("family=ipv6") == std::string::npos, "no IPv6 sends: " + text);
        c.contains(text, "RFC6762_MDNS_FINAL: records_partial=0 host_addr_names=0 malformed_drops=0", "trace");
        return c.report;
      },
      30000ms);
}

}  // namespace
