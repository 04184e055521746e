#pragma once
// The TCP port 7000 scan that stands in for multicast DNS when the browse
// found nothing: candidates from the local subnets, ZEVADEZ_SCAN_SUBNETS and
// the neighbour table, probed by up to 96 short-lived threads until a
// deadline. Every host that accepts becomes a "QOSCAN@" pseudo service.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/adapter_lists.h"
#include "net/receiver_records.h"

inline constexpr uint16_t kRaopScanPort = 7000;
inline constexpr int32_t kScanProbeTimeoutMs = 180;

// What the probe threads of one scan share; owned by scan_tcp_raop_candidates.
struct TcpScanShared {
  std::chrono::steady_clock::time_point deadline;  // no probe starts after it
  const std::atomic<bool>* stop = nullptr;         // nor once this is set
  std::atomic<uint64_t> next_index{0};
  std::vector<std::string> candidates;  // read-only while the threads run
  std::mutex results_mutex;             // guards results
  std::vector<DiscoveredService> results;
};

// ZEVADEZ_ENABLE_TCP_RAOP_FALLBACK, read at every call: on unless "0", "false", "no", "off", "disabled".
[[nodiscard]] bool is_tcp_raop_fallback_enabled();
// Blocks the caller until every probe thread has ended; seconds 0 and 1 mean
// one second, and no probe starts after `cap`. Once `stop` is set no probe
// starts.
[[nodiscard]] std::vector<DiscoveredService> scan_tcp_raop_candidates(
    uint32_t seconds, const std::atomic<bool>& stop,
    std::chrono::steady_clock::time_point cap = std::chrono::steady_clock::time_point::max());
// Body of one probe thread.
void tcp_probe_worker(TcpScanShared& shared);
[[nodiscard]] DiscoveredService make_scan_candidate_record(const std::string& address);

// The candidate set from its three sources (subnets text absent when the variable is unset).
[[nodiscard]] std::set<std::string> collect_scan_candidates(const std::vector<Ipv4AdapterAddress>& adapters,
                                                            const std::optional<std::string>& subnets,
                                                            std::string_view neighbour_table);
// 4 per hardware thread (16 when unknown), at least 8, at most 96.
[[nodiscard]] unsigned scan_probe_thread_count(unsigned hardware_threads);
