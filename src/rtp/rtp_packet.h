#pragma once
// The encrypted audio RTP datagram: 12-byte header, ChaCha20-Poly1305
// ciphertext, 16-byte tag, 8-byte nonce trailer. Pure functions; any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

inline constexpr size_t kRtpHeaderLength = 12;
inline constexpr size_t kRtpTagLength = 16;
inline constexpr size_t kRtpNonceTrailerLength = 8;
inline constexpr size_t kRtpTrailerLength = kRtpTagLength + kRtpNonceTrailerLength;
inline constexpr size_t kRtpWireOverhead = kRtpHeaderLength + kRtpTrailerLength;
static_assert(kRtpWireOverhead == 36);

// The 32-byte stream key. Every copy wipes itself when it goes, so a key
// never outlives the record that held it in memory given back. The wipe is
// defined in rtp's own file: a floor that holds a key links the crypto
// library only if it calls it itself.
struct RtpStreamKey : std::array<uint8_t, 32> {
  RtpStreamKey() : std::array<uint8_t, 32>{} {}
  RtpStreamKey(const RtpStreamKey&) = default;
  RtpStreamKey& operator=(const RtpStreamKey&) = default;
  ~RtpStreamKey();
};

// Overwrites the key with zeros in a way the optimiser keeps.
void wipe_rtp_stream_key(RtpStreamKey& key);

struct RtpHeaderFields {
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t payload_type = 96;
  bool marker = false;
};

struct RtpEncryptedPayload {
  std::vector<uint8_t> ciphertext;
  std::array<uint8_t, kRtpTagLength> tag{};
  std::array<uint8_t, kRtpNonceTrailerLength> nonce_trailer{};
};

// Everything about a datagram but its bytes: plain values, copied bytewise,
// so a store of packets can keep it beside the bytes in memory of its own.
struct RtpWireDescription {
  std::array<uint8_t, kRtpHeaderLength> header{};
  uint64_t packet_index = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  bool marker = false;
  uint64_t plaintext_length = 0;
  uint64_t ciphertext_length = 0;
  uint64_t tag_length = kRtpTagLength;
  uint64_t nonce_trailer_length = kRtpNonceTrailerLength;
  uint64_t trailer_length = kRtpTrailerLength;
  uint64_t header_length = kRtpHeaderLength;
  uint64_t wire_length = 0;
  bool wire_length_ok = false;
  bool length_parity_ok = false;
  // Fixed descriptions, the same for every packet: pointers to constant text,
  // so that copying a packet copies no text.
  const char* cipher_layout = "";
  const char* aad_layout = "";
  const char* nonce_layout = "";
};
static_assert(std::is_trivially_copyable_v<RtpWireDescription>);

struct RtpWirePacketFields : RtpWireDescription {
  std::vector<uint8_t> wire;
};

// One finished datagram with its description. Copies are deep; a moved-from
// packet is left as a freshly made one, so no stale datagram lingers in a slot.
struct RtpWirePacket : RtpWirePacketFields {
  RtpWirePacket() = default;
  RtpWirePacket(const RtpWirePacket&) = default;
  RtpWirePacket& operator=(const RtpWirePacket&) = default;
  RtpWirePacket(RtpWirePacket&& other) noexcept : RtpWirePacketFields(std::move(other)) {
    static_cast<RtpWirePacketFields&>(other) = RtpWirePacketFields{};
  }
  RtpWirePacket& operator=(RtpWirePacket&& other) noexcept {
    if (this != &other) {
      RtpWirePacketFields::operator=(std::move(other));
      static_cast<RtpWirePacketFields&>(other) = RtpWirePacketFields{};
    }
    return *this;
  }
};

// The 64-bit nonce counter of one packet. Its low 16 bits are the sequence
// number; the upper bits count how often the stream's numbering has come round
// since its first packet, so that one stream key never sees a nonce twice. For
// the first 65536 packets of a stream the nonce is the sequence number alone.
[[nodiscard]] uint64_t rtp_nonce_counter(uint16_t sequence, uint64_t generation);

// Encrypts with nonce 00000000 || le64(nonce_counter) and AAD = timestamp ||
// SSRC (big-endian). Empty when the cipher itself fails.
[[nodiscard]] std::optional<RtpEncryptedPayload> encrypt_rtp_payload(const RtpStreamKey& key,
                                                                     const RtpHeaderFields& header,
                                                                     uint64_t nonce_counter,
                                                                     std::span<const uint8_t> plaintext);
[[nodiscard]] RtpWirePacket build_rtp_wire_packet(uint64_t packet_index, const RtpHeaderFields& header,
                                                  uint64_t plaintext_length, const RtpEncryptedPayload& payload);
// Header bytes 0..11 of the fields.
[[nodiscard]] std::array<uint8_t, kRtpHeaderLength> build_rtp_header(const RtpHeaderFields& header);
