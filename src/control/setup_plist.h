#pragma once
// The SETUP1 and SETUP2 property-list bodies and the readers of their replies.
// Pure functions; the readers never throw and free their trees on every path.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control/secret_bytes.h"
#include "control/stream_contract.h"
#include "net/receiver_records.h"

struct Setup2Reply {
  uint16_t data_port = 0;
  uint16_t control_port = 0;
  uint16_t timing_port = 0;
  uint64_t stream_id = 0;
  uint32_t stream_connection_id = 0;
};

// n lowest bytes of value, most significant first.
void append_be_uint(std::vector<uint8_t>& out, uint64_t value, size_t n);
// ASCII string object: marker 0x50 + L for L <= 14, else 5F and L as an integer object.
[[nodiscard]] std::vector<uint8_t> write_bplist_ascii_string(std::string_view text);
// The nine-object SETUP1 dictionary written byte by byte. Empty when the
// texts are so long that an object would start past byte 255 (offsets are
// single bytes).
[[nodiscard]] std::vector<uint8_t> write_setup1_bplist(std::string_view device_id, std::string_view session_uuid,
                                                       uint32_t timing_port, std::string_view timing_protocol);
[[nodiscard]] std::vector<uint8_t> build_setup1_body(const ReceiverRecord& receiver, std::string_view session_uuid,
                                                     uint32_t timing_port);
// cookie replaces the contract's magic cookie when it is not empty. The body
// carries the stream key, so it lives in a buffer that is wiped when freed;
// empty when no random bytes could be had.
[[nodiscard]] SecretBytes write_setup2_plist(const StreamContract& contract, uint32_t control_port,
                                             uint32_t stream_connection_id, std::span<const uint8_t> stream_key,
                                             std::span<const uint8_t> cookie);
[[nodiscard]] SecretBytes build_setup2_body(const StreamContract& contract, uint32_t control_port,
                                            uint32_t stream_connection_id, std::span<const uint8_t> stream_key);
[[nodiscard]] bool parse_setup1_response(std::span<const uint8_t> body, uint16_t& event_port, std::string& error);
[[nodiscard]] bool parse_setup2_response(std::span<const uint8_t> body, Setup2Reply& reply, std::string& error);
