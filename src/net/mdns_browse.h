#pragma once
// One multicast DNS browse session for the three receiver services, on the
// calling thread (scan thread or playback worker): PTR questions, then SRV and
// TXT of every instance, then A and AAAA of every target host, collecting
// answers until the deadline. Names and TXT texts of the result have their
// control bytes escaped (they came from the network).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/mdns_codec.h"
#include "net/mdns_response.h"
#include "net/receiver_records.h"

// How a look-up for one receiver may end before its length: at a deadline of
// the caller's, and as soon as what it has heard holds what it looks for.
struct LookupEnd {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // A browse that has heard nothing by then ends there, and leaves the rest of
  // the look-up to the port scan (multicast may not be heard on the link).
  std::chrono::steady_clock::time_point silent_deadline = std::chrono::steady_clock::time_point::max();
  // Given the result as it would be at that moment, after each datagram taken
  // in; true ends the look-up there. Empty: it hears to its end.
  std::function<bool(const std::vector<DiscoveredService>&)> enough;
};

// Blocks for the whole session (seconds 0 and 1 mean one second), or until
// `stop` is set, which ends it within one receive time-out with what was found
// so far, or until `end` ends it; empty when nothing answered or no socket
// could be opened.
[[nodiscard]] std::vector<DiscoveredService> run_mdns_browse(uint32_t seconds, const std::atomic<bool>& stop,
                                                             const LookupEnd& end = {});

// The query plan's question lists and the session's result, over a state.
[[nodiscard]] std::vector<MdnsQuestion> browse_ptr_questions();
[[nodiscard]] std::vector<MdnsQuestion> instance_srv_txt_questions(const MdnsBrowseState& state);
[[nodiscard]] std::vector<MdnsQuestion> host_address_questions(const MdnsBrowseState& state);
[[nodiscard]] std::vector<DiscoveredService> build_browse_result(const MdnsBrowseState& state);
