/*
 * Turns one received datagram into changes of the browse state. After the header check and the
 * walk over the questions, the answer, authority and additional sections are read as one run of
 * records. A single position moves through the packet, and read_record sets it past a record's
 * data before apply_record looks inside, so bad contents cost at most that record while bad
 * framing ends the packet. What earlier records stored stays in either case. PTR, SRV and TXT may
 * come in any order, since each finds or creates its instance by name; addresses are kept apart,
 * by host name.
 */
#include "net/mdns_response.h"

#include <arpa/inet.h>

#include <algorithm>

#include "core/wire_bytes.h"
#include "net/endpoint.h"
#include "net/mdns_codec.h"

namespace {

using Bytes = std::span<const uint8_t>;


// The data is located by position, not copied, because names inside it may use compression
// pointers that lead to other parts of the packet. The positions hold only after read_record has
// returned true.
struct Record {
  std::string owner;
  uint16_t type = 0;
  uint16_t klass = 0;
  size_t data = 0;  // position of the data
  size_t data_length = 0;
};

// Lives for one parse_mdns_response call; it borrows both the state and the datagram's bytes.
struct Parse {
  MdnsBrowseState& state;
  Bytes packet;
  uint32_t scope_id;
};

// Returns nothing, so callers that must yield a bool write `return drop(...), false`: the comma
// runs the drop and then gives false.
void drop(MdnsBrowseState& state, const std::string& reason) {
  ++state.malformed_drops;
  mdns_trace("MDNS_DROP malformed=" + reason);
}

// Header checks; true when the packet is a response whose records should be read.
bool check_header(Parse& p, std::string_view family) {
  // This comes first because the fixed reads below reach up to byte 11.
  if (p.packet.size() < kDnsHeaderSize) {
    drop(p.state, "short_header family=" + std::string(family));
    return false;
  }
  const uint16_t id = get_be16(p.packet, 0);
  // The opcode sits in bits 3 to 6 of byte 2, below the response bit. For 0x84 the shift gives
  // 0x10 and the mask leaves 0, so a response bit does not disturb the opcode.
  const int opcode = (p.packet[2] >> 3) & 0x0f;
  const int rcode = p.packet[3] & 0x0f;
  if (id != 0) return drop(p.state, "nonzero_id id=" + std::to_string(id)), false;
  if (opcode != 0) return drop(p.state, "bad_opcode opcode=" + std::to_string(opcode)), false;
  if (rcode != 0) return drop(p.state, "nonzero_rcode rcode=" + std::to_string(rcode)), false;
  // Queries from other hosts reach a socket on the shared port too; one that carries no records
  // ends here without being counted.
  if ((p.packet[2] & 0x80) == 0) {
    if (get_be16(p.packet, 6) != 0 || get_be16(p.packet, 8) != 0 || get_be16(p.packet, 10) != 0) {
      drop(p.state, "query_with_answers");
    }
    return false;
  }
  return true;
}

// Questions are of no interest here, but their names vary in length, so they must be walked to
// find where the first record starts.
bool skip_questions(Parse& p, size_t& position) {
  const uint16_t count = get_be16(p.packet, 4);
  for (uint16_t i = 0; i < count; ++i) {
    std::string name;
    if (!decode_dns_name(p.packet, position, name, 0)) {
      return drop(p.state, "bad_question_name_or_compression_loop"), false;
    }
    // The subtraction is unsigned and relies on decode_dns_name leaving position no further than
    // the packet's end.
    if (p.packet.size() - position < 4) return drop(p.state, "truncated_question"), false;
    const uint16_t klass = get_be16(p.packet, position + 2);
    // The class is compared without its top bit, so 0x8001 passes as class 1.
    if ((klass & ~kDnsClassTopBit) != kDnsClassIn) {
      return drop(p.state, "bad_question_class class=" + std::to_string(klass)), false;
    }
    position += 4;
  }
  return true;
}

void refuse_over_limit(MdnsBrowseState& state, const char* what, size_t limit) {
  ++state.over_limit_drops;
  mdns_trace(std::string("MDNS_LIMIT refused=") + what + " limit=" + std::to_string(limit));
}

// The entry of the name, created when new and the bound allows; none otherwise.
MdnsInstanceEntry* touch_entry(MdnsBrowseState& state, const std::string& name) {
  auto found = state.instances.find(name);
  if (found == state.instances.end()) {
    // The bound stops new names only: with 256 instances held, a 257th name is refused while the
    // known ones can still be updated.
    if (state.instances.size() >= kMdnsMaxInstances) {
      refuse_over_limit(state, "instance", kMdnsMaxInstances);
      return nullptr;
    }
    found = state.instances.emplace(name, MdnsInstanceEntry{}).first;
  }
  MdnsInstanceEntry& entry = found->second;
  entry.service.instance = name;
  entry.service.display_name = service_display_name(name);
  // The pointer stays valid while other instances are added, because std::map does not move its
  // elements on insertion.
  return &entry;
}

// Repeats of an address are dropped here, so resent answers cost nothing.
void add_host_address(MdnsBrowseState& state, const std::string& host, std::string address) {
  auto found = state.host_addresses.find(host);
  if (found == state.host_addresses.end()) {
    if (state.host_addresses.size() >= kMdnsMaxHostNames) return refuse_over_limit(state, "host", kMdnsMaxHostNames);
    found = state.host_addresses.emplace(host, std::vector<std::string>{}).first;
  }
  std::vector<std::string>& addresses = found->second;
  // Tested before the bound, so a repeat of an address already in a full list is not counted as
  // refused.
  if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) return;
  if (addresses.size() >= kMdnsMaxAddressesPerHost) {
    return refuse_over_limit(state, "address", kMdnsMaxAddressesPerHost);
  }
  addresses.push_back(std::move(address));
}

void apply_a(Parse& p, const Record& r) {
  if (r.data_length != 4) return;
  char text[22] = {};
  if (inet_ntop(AF_INET, p.packet.data() + r.data, text, sizeof(text)) == nullptr) return;
  if (is_usable_ipv4(text)) add_host_address(p.state, r.owner, text);
}

// The sixteen address bytes hold no zone, so the zone of the datagram's sender is handed on with
// the text.
void apply_aaaa(Parse& p, const Record& r) {
  if (r.data_length != 16) return;
  char text[65] = {};
  if (inet_ntop(AF_INET6, p.packet.data() + r.data, text, sizeof(text)) == nullptr || text[0] == '\0') return;
  add_host_address(p.state, r.owner, append_ipv6_scope(text, p.scope_id));
}

// The owner of a PTR record is the service type and its target is the instance, so the entry is
// keyed by the target here, and by the owner for SRV and TXT.
void apply_ptr(Parse& p, const Record& r) {
  size_t position = r.data;
  std::string target;
  if (!decode_dns_name(p.packet, position, target, 0)) return drop(p.state, "bad_ptr_rdata_name");
  // A pointer at the root names no instance; kept, it would become a
  // receiver without a name that the default choice could pick.
  if (target.empty()) return;
  MdnsInstanceEntry* found = touch_entry(p.state, target);
  if (found == nullptr) return;
  MdnsInstanceEntry& entry = *found;
  const std::string type = service_type_fqdn(r.owner);
  entry.service.service_type = type.empty() ? r.owner : type;
  // 7000 stands in until an SRV record brings a port. The test for 0 keeps a PTR that arrives
  // after the SRV from overwriting it.
  if (entry.service.port == 0) entry.service.port = 7000;
}

void apply_srv(Parse& p, const Record& r) {
  // read_record has ensured that r.data is within the packet, so the subtraction cannot wrap.
  // Priority, weight and port take two bytes each, which puts the port at offset 4 and the target
  // name at 6.
  if (p.packet.size() - r.data < 6) return drop(p.state, "bad_srv_rdata_header");
  const uint16_t port = get_be16(p.packet, r.data + 4);
  size_t position = r.data + 6;
  std::string target;
  // Decoded before touch_entry, so an unreadable target creates no instance.
  if (!decode_dns_name(p.packet, position, target, 0)) return drop(p.state, "bad_srv_target_name");
  MdnsInstanceEntry* found = touch_entry(p.state, r.owner);
  if (found == nullptr) return;
  MdnsInstanceEntry& entry = *found;
  entry.service.service_type = service_type_fqdn(r.owner);
  entry.service.host = target;
  entry.srv_target = target;
  entry.service.port = port == 0 ? 7000 : port;
}

// Sets one TXT entry; a new key past the bound is refused.
void set_txt_entry(MdnsBrowseState& state, std::map<std::string, std::string>& txt, std::string key,
                   std::string value) {
  const auto found = txt.find(key);
  if (found != txt.end()) {
    // A key already held takes the newest value even when the map is full, since the map does not
    // grow.
    found->second = std::move(value);
  } else if (txt.size() >= kMdnsMaxTxtEntries) {
    refuse_over_limit(state, "txt_entry", kMdnsMaxTxtEntries);
  } else {
    txt.emplace(std::move(key), std::move(value));
  }
}

// The data is a run of strings, each led by a length byte. Strings stored before a bad length stay
// in the entry.
void apply_txt(Parse& p, const Record& r) {
  MdnsInstanceEntry* found = touch_entry(p.state, r.owner);
  if (found == nullptr) return;
  MdnsInstanceEntry& entry = *found;
  entry.service.service_type = service_type_fqdn(r.owner);
  const size_t end = r.data + r.data_length;
  size_t position = r.data;
  while (position < end) {
    const size_t length = p.packet[position++];
    // position is at most end after the increment, so the difference cannot wrap; adding length to
    // position first is not needed.
    if (length > end - position) return drop(p.state, "bad_txt_string_len");
    const std::string item(reinterpret_cast<const char*>(p.packet.data() + position), length);
    position += length;
    if (item.empty()) continue;
    // The string is split at the first equals sign only: "a=b=c" gives key "a" and value "b=c". A
    // string without one becomes a key with an empty value.
    const size_t equals = item.find('=');
    if (equals == std::string::npos) {
      set_txt_entry(p.state, entry.service.txt, item, "");
    } else {
      set_txt_entry(p.state, entry.service.txt, item.substr(0, equals), item.substr(equals + 1));
    }
  }
}

void apply_record(Parse& p, const Record& r) {
  const bool known = r.type == kDnsTypeA || r.type == kDnsTypePtr || r.type == kDnsTypeTxt ||
                     r.type == kDnsTypeAaaa || r.type == kDnsTypeSrv;
  // Other types leave before the class test, because some use the class field differently: an OPT
  // record keeps a UDP payload size there and would be counted as malformed.
  if (!known) return;
  if ((r.klass & ~kDnsClassTopBit) != kDnsClassIn) {
    return drop(p.state, "bad_rr_class type=" + std::to_string(r.type) + " class=" + std::to_string(r.klass));
  }
  switch (r.type) {
    case kDnsTypeA: return apply_a(p, r);
    case kDnsTypeAaaa: return apply_aaaa(p, r);
    case kDnsTypePtr: return apply_ptr(p, r);
    case kDnsTypeSrv: return apply_srv(p, r);
    default: return apply_txt(p, r);
  }
}

// Reads one record header at position; false (after the drop) ends the packet.
bool read_record(Parse& p, size_t& position, Record& r) {
  if (!decode_dns_name(p.packet, position, r.owner, 0)) {
    return drop(p.state, "bad_rr_name_or_compression_loop"), false;
  }
  // The fixed part is type, class, a four-byte TTL and the data length, ten bytes in all. The TTL
  // is not read.
  if (p.packet.size() - position < 10) return drop(p.state, "truncated_rr_header"), false;
  r.type = get_be16(p.packet, position);
  r.klass = get_be16(p.packet, position + 2);
  r.data_length = get_be16(p.packet, position + 8);
  r.data = position + 10;
  // With this check passed, the data lies wholly inside the packet, which the handlers for A, AAAA
  // and TXT count on when they read by data_length.
  if (r.data_length > p.packet.size() - r.data) return drop(p.state, "rdlen_overflow"), false;
  position = r.data + r.data_length;
  return true;
}

}  // namespace

void parse_mdns_response(MdnsBrowseState& state, std::span<const uint8_t> datagram, uint32_t scope_id,
                         std::string_view family) {
  Parse p{state, datagram, scope_id};
  if (!check_header(p, family)) return;
  size_t position = kDnsHeaderSize;
  if (!skip_questions(p, position)) return;
  // Summed in 32 bits, because three counts of 65535 make 196605, which 16 bits cannot hold.
  const uint32_t records =
      uint32_t{get_be16(datagram, 6)} + uint32_t{get_be16(datagram, 8)} + uint32_t{get_be16(datagram, 10)};
  // Running out of bytes exactly at a record's end stops the loop quietly, even when the header
  // promised more records.
  for (uint32_t i = 0; i < records && position < datagram.size(); ++i) {
    Record record;
    if (!read_record(p, position, record)) return;
    apply_record(p, record);
  }
}
