#pragma once
// One multicast DNS browse session for the three receiver services, on the
// calling thread (scan thread or playback worker): PTR questions, then SRV and
// TXT of every instance, then A and AAAA of every target host, collecting
// answers until the deadline. Names and TXT texts of the result have their
// control bytes escaped (they came from the network).
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "net/mdns_codec.h"
#include "net/mdns_response.h"
#include "net/receiver_records.h"

// Blocks for the whole session (seconds 0 and 1 mean one second), or until
// `stop` is set, which ends it within one receive time-out with what was found
// so far; empty when nothing answered or no socket could be opened.
[[nodiscard]] std::vector<DiscoveredService> run_mdns_browse(uint32_t seconds, const std::atomic<bool>& stop);

// The query plan's question lists and the session's result, over a state.
[[nodiscard]] std::vector<MdnsQuestion> browse_ptr_questions();
[[nodiscard]] std::vector<MdnsQuestion> instance_srv_txt_questions(const MdnsBrowseState& state);
[[nodiscard]] std::vector<MdnsQuestion> host_address_questions(const MdnsBrowseState& state);
[[nodiscard]] std::vector<DiscoveredService> build_browse_result(const MdnsBrowseState& state);
