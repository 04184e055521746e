#pragma once
// The receiver address the user typed, or that picking a receiver from the
// list filled in as "address:port". A typed address that parses always names
// the receiver: the worker splits the text, and only a listed record of that
// exact address and port may stand in for the manual record.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/receiver_records.h"

struct TypedReceiverAddress {
  std::string address;     // IPv4 or IPv6 text, an IPv6 zone kept, without brackets; or a host name
  uint16_t port = 0;       // 0 when none was given
  bool host_name = false;  // the address is a name still to be resolved
};

// "192.0.2.7", "192.0.2.7:7000", "fe80::1", "[fe80::1%eth0]:7000",
// "[fe80::1]" and host names ("receiver.local", "receiver.local:7000");
// surrounding spaces are ignored. Empty for an empty text, a port that is not
// 1..65535, an unclosed bracket, a bracketed text that is no IPv6 address,
// and any text that is neither an address nor a host name.
[[nodiscard]] std::optional<TypedReceiverAddress> parse_typed_receiver_address(const std::string& text);

// True when the field holds anything but spaces.
[[nodiscard]] bool receiver_text_was_typed(const std::string& text);

// The manual record for a typed numeric address: RAOP and AirPlay on the
// typed port (7000 when none), transport "UDP".
[[nodiscard]] ReceiverRecord make_manual_receiver_record(const TypedReceiverAddress& typed);

// The record to play to for a typed numeric address: the listed record that
// carries exactly this address on this port (7000 when none), narrowed to that
// address, else the manual record. With IPv6 preferred, a listed record typed
// by its IPv6 address keeps its IPv4 address as the connect's fallback.
[[nodiscard]] ReceiverRecord receiver_for_typed_address(const std::vector<ReceiverRecord>& listed,
                                                        const TypedReceiverAddress& typed, bool prefer_ipv6);
