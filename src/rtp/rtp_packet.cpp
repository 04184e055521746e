/*
 * Turns header fields and plaintext into one encrypted RTP datagram. The caller derives a nonce
 * counter, passes it with the key and header to encrypt_rtp_payload, then hands the result to
 * build_rtp_wire_packet with the same header. Both steps build the header bytes from those fields,
 * so a timestamp or SSRC changed in between would make the tag fail at the receiver. No state is
 * kept between packets; keeping the nonce counter unique per key is up to the caller.
 */
#include "rtp/rtp_packet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "core/wire_bytes.h"

namespace {

// Lets the unique_ptr below free the context on every way out of encrypt_rtp_payload, failures
// included.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

std::array<uint8_t, 12> rtp_nonce(uint64_t counter) {
  std::array<uint8_t, 12> nonce{};
  // Little-endian after four zero bytes: counter 0x0102 puts 02 in nonce[4] and 01 in nonce[5].
  for (size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

}  // namespace

RtpStreamKey::~RtpStreamKey() { wipe_rtp_stream_key(*this); }

void wipe_rtp_stream_key(RtpStreamKey& key) { OPENSSL_cleanse(key.data(), key.size()); }

uint64_t rtp_nonce_counter(uint16_t sequence, uint64_t generation) {
  // Generation 1 with sequence 5 gives 65541. The generation has to rise each time the sequence
  // wraps, otherwise a nonce repeats under the same key.
  return (generation << 16) | sequence;
}

std::array<uint8_t, kRtpHeaderLength> build_rtp_header(const RtpHeaderFields& header) {
  std::array<uint8_t, kRtpHeaderLength> bytes{};
  // RTP version 2 with no padding, no extension and no contributing sources.
  bytes[0] = 0x80;
  // The marker shares its byte with the seven-bit payload type: type 96 with the marker set gives
  // 0xE0.
  bytes[1] = static_cast<uint8_t>((header.marker ? 0x80 : 0x00) | (header.payload_type & 0x7F));
  put_be16(bytes, 2, header.sequence);
  put_be32(bytes, 4, header.timestamp);
  put_be32(bytes, 8, header.ssrc);
  return bytes;
}

std::optional<RtpEncryptedPayload> encrypt_rtp_payload(const RtpStreamKey& key, const RtpHeaderFields& header,
                                                       uint64_t nonce_counter, std::span<const uint8_t> plaintext) {
  RtpEncryptedPayload out;
  // The copy gives the output its final size; the cipher then overwrites it in place of the
  // plaintext.
  out.ciphertext.assign(plaintext.begin(), plaintext.end());
  std::array<uint8_t, 12> nonce = rtp_nonce(nonce_counter);
  // The first four nonce bytes are always zero, so these eight are enough for a receiver to
  // rebuild it.
  std::copy(nonce.begin() + 4, nonce.end(), out.nonce_trailer.begin());
  std::array<uint8_t, kRtpHeaderLength> head = build_rtp_header(header);

  CipherContext context(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  // The order matters: cipher, nonce length, key and nonce, then the AAD. A null output pointer
  // marks the last update as AAD, and head + 4 with length 8 covers the timestamp and SSRC.
  bool ok = context && EVP_EncryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(context.get(), nullptr, &written, head.data() + 4, 8) == 1;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(context.get(), out.ciphertext.data(), &written, plaintext.data(),
                           static_cast<int>(plaintext.size())) == 1;
  } else {
    // The AAD update has left its own length in written. Without this reset, an empty payload
    // would offset the final call by 8 and fail the length check.
    written = 0;
  }
  // The tag exists only once the final call has succeeded.
  ok = ok && EVP_EncryptFinal_ex(context.get(), out.ciphertext.data() + written, &final_written) == 1 &&
       EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, kRtpTagLength, out.tag.data()) == 1;
  if (!ok || static_cast<size_t>(written + final_written) != plaintext.size()) return std::nullopt;
  return out;
}

RtpWirePacket build_rtp_wire_packet(uint64_t packet_index, const RtpHeaderFields& header, uint64_t plaintext_length,
                                    const RtpEncryptedPayload& payload) {
  RtpWirePacket packet;
  packet.header = build_rtp_header(header);
  // Reserves the whole datagram at once: 1000 ciphertext bytes need 1036.
  packet.wire.reserve(payload.ciphertext.size() + kRtpWireOverhead);
  packet.wire.insert(packet.wire.end(), packet.header.begin(), packet.header.end());
  packet.wire.insert(packet.wire.end(), payload.ciphertext.begin(), payload.ciphertext.end());
  packet.wire.insert(packet.wire.end(), payload.tag.begin(), payload.tag.end());
  packet.wire.insert(packet.wire.end(), payload.nonce_trailer.begin(), payload.nonce_trailer.end());
  packet.packet_index = packet_index;
  packet.sequence = header.sequence;
  packet.timestamp = header.timestamp;
  packet.ssrc = header.ssrc;
  packet.payload_type = header.payload_type;
  packet.marker = header.marker;
  packet.plaintext_length = plaintext_length;
  packet.ciphertext_length = payload.ciphertext.size();
  packet.wire_length = packet.wire.size();
  packet.wire_length_ok = packet.wire_length == packet.ciphertext_length + kRtpWireOverhead;
  // The cipher keeps the length, so this compares the length the caller reported with what was
  // really encrypted.
  packet.length_parity_ok = packet.plaintext_length == packet.ciphertext_length;
  packet.cipher_layout = "tag_then_nonce";
  packet.aad_layout = "AAD = RTP timestamp u32 big-endian || SSRC u32 big-endian";
  packet.nonce_layout = "nonce12 = 00000000 || seq_le16 || 000000000000; trailer = nonce12[4..12]";
  return packet;
}
