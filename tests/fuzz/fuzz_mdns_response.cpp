// Every received multicast DNS datagram goes through the response parser; it
// must stay within the datagram and survive any bytes. The first input byte
// picks the socket family and scope, the rest is the datagram (copied to an
// exact-size buffer so AddressSanitizer sees any read past its end). A second
// valid response after the hostile one must still be applied (unless the
// hostile one filled the state's bounds), and the bounds always hold. The
// services found then go through the merge into receiver records (device ids
// and instance names read from their TXT values) and the record lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/mdns_browse.h"
#include "net/mdns_codec.h"
#include "net/mdns_response.h"
#include "net/receiver_merge.h"
#include "net/receiver_records.h"

namespace {

std::vector<uint8_t> valid_a_response() {
  std::vector<uint8_t> packet{0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  append_dns_name(packet, "fuzz-check.local");
  for (const uint8_t b : {0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 10, 1, 2, 3}) packet.push_back(b);
  return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool ipv6 = (data[0] & 1) != 0;
  const uint32_t scope = data[0] >> 1;
  const std::vector<uint8_t> datagram(data + 1, data + size);
  MdnsBrowseState state;
  parse_mdns_response(state, datagram, ipv6 ? scope : 0, ipv6 ? "ipv6" : "ipv4");
  const std::vector<DiscoveredService> services = build_browse_result(state);
  for (const DiscoveredService& service : services) {
    if (service.instance.empty()) __builtin_trap();  // a receiver without a name
  }
  for (const ReceiverRecord& record : merge_receiver_records(services)) {
    (void)format_receiver_record(record);
    (void)preferred_receiver_address(record);
  }
  (void)instance_srv_txt_questions(state);
  (void)host_address_questions(state);
  const std::vector<uint8_t> valid = valid_a_response();
  parse_mdns_response(state, valid, 0, "ipv4");
  if (state.instances.size() > kMdnsMaxInstances || state.host_addresses.size() > kMdnsMaxHostNames) __builtin_trap();
  for (const auto& [host, addresses] : state.host_addresses) {
    if (addresses.size() > kMdnsMaxAddressesPerHost) __builtin_trap();
  }
  for (const auto& [name, entry] : state.instances) {
    if (entry.service.txt.size() > kMdnsMaxTxtEntries) __builtin_trap();
  }
  // The valid answer is applied unless the hostile one already filled the bound it needs.
  const auto found = state.host_addresses.find("fuzz-check.local");
  const bool applied =
      found != state.host_addresses.end() && std::find(found->second.begin(), found->second.end(), "10.1.2.3") != found->second.end();
  const bool full = found == state.host_addresses.end() ? state.host_addresses.size() >= kMdnsMaxHostNames
                                                        : found->second.size() >= kMdnsMaxAddressesPerHost;
  if (!applied && !full) __builtin_trap();
  return 0;
}
