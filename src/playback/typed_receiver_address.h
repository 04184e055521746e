#pragma once
// The receiver address the user typed, or that picking a receiver from the
// list filled in as "address:port". The port form must still find the
// receiver in the last scan's list and give a manual record with a usable
// endpoint, so the worker splits the text before it matches or builds.
#include <cstdint>
#include <optional>
#include <string>

#include "net/receiver_records.h"

struct TypedReceiverAddress {
  std::string address;  // IPv4 or IPv6 text, an IPv6 zone kept, without brackets
  uint16_t port = 0;    // 0 when none was given
};

// "192.0.2.7", "192.0.2.7:7000", "fe80::1", "[fe80::1%eth0]:7000" and
// "[fe80::1]"; surrounding spaces are ignored. Empty for an empty text, a
// port that is not 1..65535 or an unclosed bracket.
[[nodiscard]] std::optional<TypedReceiverAddress> parse_typed_receiver_address(const std::string& text);

// The manual record for a typed address: RAOP and AirPlay on the typed port
// (7000 when none), transport "UDP".
[[nodiscard]] ReceiverRecord make_manual_receiver_record(const TypedReceiverAddress& typed);
