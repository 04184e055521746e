/*
 * Looks for receivers by multicast DNS, probes TCP when that yields nothing, then merges the
 * records, picks a receiver and hands the results to a publisher. The calls block and run on the
 * caller's thread; a stop flag and deadlines are passed down to end them early. The window's scan
 * enters through scan_thread_main, which also clears the running flag, while other callers can use
 * the collecting functions with their own stop flag.
 */
#include "net/discovery.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>

#include "core/log.h"
#include "net/mdns_browse.h"
#include "net/mdns_codec.h"
#include "net/receiver_choice.h"
#include "net/receiver_merge.h"
#include "net/tcp_scan.h"
#include "platform/process_signals.h"

std::atomic<bool> g_scan_running{false};
std::atomic<bool> g_scan_stop{false};

namespace {

std::string join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

// A plain cast would turn -1 into 4294967295 seconds; zero is later raised to one by
// discover_receivers.
uint32_t seconds_from(int32_t seconds) { return seconds > 0 ? static_cast<uint32_t>(seconds) : 0; }

// Clears the running flag on every way out of the scan thread, the last thing it does.
struct ScanRunningReset {
  ScanRunningReset() = default;
  // A copy would clear the flag at its own end, while the scan is still running.
  ScanRunningReset(const ScanRunningReset&) = delete;
  ScanRunningReset& operator=(const ScanRunningReset&) = delete;
  // Release order lets a thread that reads false with acquire order see what the scan wrote
  // before.
  ~ScanRunningReset() { g_scan_running.store(false, std::memory_order_release); }
};

}  // namespace

// The first service with a given key wins, and addresses and TXT entries of later repeats are
// dropped, not merged, since they are not part of the key. Without a service type the kind is
// judged from the instance name.
std::vector<DiscoveredService> keep_receiver_services(const std::vector<DiscoveredService>& raw) {
  std::vector<DiscoveredService> result;
  std::set<std::string> keys;
  for (const DiscoveredService& s : raw) {
    if (service_kind(s.service_type.empty() ? s.instance : s.service_type) == "other") continue;
    const std::string key = s.service_type + "|" + s.instance + "|" + s.host + "|" + std::to_string(s.port);
    if (keys.insert(key).second) result.push_back(s);
  }
  return result;
}

namespace {

// 0 becomes 1, 2 stays 2 and 10 becomes 3.
uint32_t port_scan_seconds(uint32_t seconds) { return std::clamp<uint32_t>(seconds, 1, 3); }

// A look-up's browse that has heard nothing gives way early enough to leave
// the port scan its length, or half of what is left when that is shorter:
// where multicast is not heard, the port scan is the only way a receiver is
// found at all.
std::chrono::steady_clock::time_point silent_browse_deadline(std::chrono::steady_clock::time_point deadline,
                                                      uint32_t scan_seconds) {
  // The maximum stands for no deadline and must not become a finite time.
  if (deadline == std::chrono::steady_clock::time_point::max()) return deadline;
  const auto left = deadline - std::chrono::steady_clock::now();
  // With the deadline past, half of what is left would be negative and subtracting it would move
  // the deadline later.
  if (left <= std::chrono::steady_clock::duration::zero()) return deadline;
  // With a 3 s scan and 10 s left, a silent browse ends after 7 s; with 4 s left the half is
  // shorter, so it ends after 2 s.
  return deadline - std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(scan_seconds), left / 2);
}

}  // namespace

// With the fallback on, 5 gives 5 + 3 = 8 s and 0 gives 1 + 1 = 2 s; with it off they give 5 s and
// 1 s.
std::chrono::seconds discovery_length(uint32_t seconds) {
  const uint32_t browse = std::max<uint32_t>(seconds, 1);
  return std::chrono::seconds(is_tcp_raop_fallback_enabled() ? browse + port_scan_seconds(seconds) : browse);
}

std::vector<DiscoveredService> discover_receivers(uint32_t seconds, const std::atomic<bool>& stop,
                                                  const LookupEnd& end) {
  // Read once, so that the shortened browse and the scan that uses the time saved go together.
  const bool fallback = is_tcp_raop_fallback_enabled();
  LookupEnd browse_end = end;
  if (fallback) browse_end.silent_deadline = silent_browse_deadline(end.deadline, port_scan_seconds(seconds));
  std::vector<DiscoveredService> raw = run_mdns_browse(std::max<uint32_t>(seconds, 1), stop, browse_end);
  // Tests the unfiltered records: services of other kinds show that multicast is heard and also
  // keep the scan from running. The stop flag is tested because a stopped browse may come back
  // empty too.
  if (raw.empty() && fallback && !stop.load()) {
    mdns_trace(
        "real Bonjour returned zero records; WIP00008K TCP RAOP discovery hint fallback enabled, probing TCP :7000 "
        "because multicast may be blocked or lossy");
    // A browse that overran the deadline on a busy host still leaves one
    // round of probes.
    const auto one_round = std::chrono::steady_clock::now() + std::chrono::milliseconds(kScanProbeTimeoutMs);
    // Takes the later of the two times, so the caller's deadline holds unless less than one probe
    // round is left.
    raw = scan_tcp_raop_candidates(port_scan_seconds(seconds), stop, std::max(end.deadline, one_round));
  }
  return keep_receiver_services(raw);
}

void log_browsed_service_types() {
  for (const char* type : {"_airplay._tcp.local.", "_raop._tcp.local.", "_companion-link._tcp.local."}) {
    log_line(std::string("Browsing ") + type);
  }
}

void log_discovered_service(const DiscoveredService& s) {
  log_line("ADD " + s.service_type + " " + s.instance);
  log_line("  host: " + s.host);
  log_line("  port: " + std::to_string(s.port));
  log_line("  addresses: " + join(s.addrs, ", "));
  if (s.txt.empty()) return;
  log_line("  TXT:");
  for (const auto& [key, value] : s.txt) log_line("    " + key + " = " + value);
}

// The services are logged after the whole look-up has ended, not as they arrive.
std::vector<DiscoveredService> collect_bonjour_records(uint32_t seconds, const std::atomic<bool>& stop,
                                                       const LookupEnd& end) {
  log_browsed_service_types();
  std::vector<DiscoveredService> services = discover_receivers(seconds, stop, end);
  for (const DiscoveredService& s : services) log_discovered_service(s);
  log_line("Bonjour collection complete. Records: " + std::to_string(services.size()));
  return services;
}

void run_receiver_scan(const ScanRequest& request, const std::string& typed_address, int32_t seconds,
                       const ScanPublisher& publisher) {
  log_section_header("Bonjour/mDNS collection");
  const std::vector<DiscoveredService> raw = collect_bonjour_records(seconds_from(seconds), g_scan_stop);
  // A stopped scan may hold only part of the receivers, so it returns before any publisher
  // function is called.
  if (g_scan_stop.load()) {
    log_line("Receiver scan stopped before its end; the receiver list was left as it was.");
    return;
  }
  const std::vector<ReceiverRecord> receivers = merge_receiver_records(raw);
  // Asked once, so that the choice and the endpoint proofs rest on the same address family.
  const bool prefer_ipv6 = publisher.prefer_ipv6();
  const auto choice = select_receiver(receivers, request.keyword, typed_address, prefer_ipv6);
  // The list is published even when no receiver was chosen; only the proofs depend on a choice.
  publisher.publish_receivers(receivers);
  log_line("Scan records=" + std::to_string(raw.size()) + " merged_devices=" + std::to_string(receivers.size()));
  if (!choice.has_value()) {
    log_line("No receiver selected. Enter IPv4 address for direct boundary playback.");
    return;
  }
  const TransportChainProof proof = fill_bonjour_endpoint_proofs(receivers, *choice, prefer_ipv6);
  publisher.publish_endpoint_proofs(proof);
  log_line("Selected receiver: " + format_receiver_record(*choice));
  log_line(std::string("M7 BONJOUR_MERGE_PROOF: ") + (proof.m7 ? "true " : "false ") + proof.m7_text);
  log_line(std::string("M8 RAOP_IPV4_ENDPOINT_PROOF: ") + (proof.m8 ? "true " : "false ") + proof.m8_text);
}

// Takes its arguments by value so that the thread owns them after the starter has returned. Both
// handlers are needed because an exception leaving a thread's body ends the process.
void scan_thread_main(ScanRequest request, ScanPublisher publisher) {
  const ThreadFaultStack fault_stack;
  // Stands outside the try block, so the flag is still set while a handler writes its line.
  const ScanRunningReset reset;
  try {
    log_line("zeVAdez SCAN_THREAD_START: label=" + request.label + " seconds=" + std::to_string(request.seconds) +
             " gtk_thread_blocking=false duplicate_guard=true");
    run_receiver_scan(request, request.typed_address, request.seconds, publisher);
    log_line("zeVAdez SCAN_THREAD_DONE: label=" + request.label + " gtk_thread_blocking=false");
  } catch (const std::exception& error) {
    log_line("zeVAdez SCAN_THREAD_EXCEPTION: label=" + request.label + " what=" + error.what());
  } catch (...) {
    log_line("zeVAdez SCAN_THREAD_EXCEPTION: label=" + request.label + " unknown");
  }
}
