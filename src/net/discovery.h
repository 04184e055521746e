#pragma once
// The discovery driver (multicast DNS browse, then the TCP scan when the
// browse found nothing), its console lines, and the receiver scan that the
// window starts on its own thread: collect, merge, choose, and hand the list
// and the M7/M8 proofs to the window's publisher.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/transport_chain_proof.h"
#include "net/mdns_browse.h"
#include "net/receiver_records.h"

struct ScanRequest {
  std::string keyword;        // receiver name keyword of the window
  std::string typed_address;  // the address entry, as typed
  int32_t seconds = 5;        // 1..120
  std::string label;          // names the scan in the thread's lines
};

// What the scan needs from the window that started it, each called on the scan
// thread: the address family preference, then the merged list (unless the scan
// was stopped), then the M7/M8 proofs (only when a receiver was chosen). The
// scan logs nothing inside these calls, so they may lock what they write.
struct ScanPublisher {
  std::function<bool()> prefer_ipv6;
  std::function<void(const std::vector<ReceiverRecord>&)> publish_receivers;
  std::function<void(const TransportChainProof&)> publish_endpoint_proofs;
};

// Set by the window's scan start (compare-exchange false -> true); cleared by
// scan_thread_main as its very last action.
extern std::atomic<bool> g_scan_running;
// Ends a running window scan early (Stop, closing the window); cleared when a scan starts.
extern std::atomic<bool> g_scan_stop;

// Browse for max(seconds, 1) s; only when nothing was found and the fallback
// switch is on, the TCP scan for min(seconds, 3) s (at least 1). Other kinds
// and repeated services are dropped. Blocks the calling thread until then,
// until `stop` is set (the caller's stop: the session's, or g_scan_stop), or
// until `end` ends the look-up. Its deadline holds for the whole look-up:
// with the fallback on, a browse that has heard nothing ends in time to leave
// the TCP scan its length (half of what is left when that is less), and a TCP
// scan that starts late still probes for one probe time-out.
[[nodiscard]] std::vector<DiscoveredService> discover_receivers(uint32_t seconds, const std::atomic<bool>& stop,
                                                                const LookupEnd& end = {});
// How long discover_receivers runs when nothing answers: the browse, then
// the TCP scan when the fallback switch is on.
[[nodiscard]] std::chrono::seconds discovery_length(uint32_t seconds);
// discover_receivers with the browse and result lines logged.
[[nodiscard]] std::vector<DiscoveredService> collect_bonjour_records(uint32_t seconds, const std::atomic<bool>& stop,
                                                                     const LookupEnd& end = {});
void log_browsed_service_types();
void log_discovered_service(const DiscoveredService& service);
// Services of the three receiver kinds, each (type, instance, host, port) once, in order.
[[nodiscard]] std::vector<DiscoveredService> keep_receiver_services(const std::vector<DiscoveredService>& raw);

// One scan; calls the publisher's functions one after the other, never one
// inside another, and logs only after each has returned.
void run_receiver_scan(const ScanRequest& request, const std::string& typed_address, int32_t seconds,
                       const ScanPublisher& publisher);
// Thread body of the scan thread; never lets an exception out.
void scan_thread_main(ScanRequest request, ScanPublisher publisher);
