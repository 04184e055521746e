/*
 * Moves values between big-endian byte strings and owned OpenSSL numbers, so that keys and hashes
 * can enter modular arithmetic and come back at a fixed width.
 */
#include "control/srp_bignum.h"

Bignum bignum_from_bytes(std::span<const uint8_t> bytes) {
  return Bignum(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

std::vector<uint8_t> bignum_to_padded_bytes(const BIGNUM* value, size_t length) {
  const size_t minimal = static_cast<size_t>(BN_num_bytes(value));
  const size_t total = minimal > length ? minimal : length;
  std::vector<uint8_t> out(total, 0);
  // The digits go at the end: a 383-byte value with length 384 gets one leading zero byte.
  BN_bn2bin(value, out.data() + (total - minimal));
  return out;
}

Bignum bignum_new() { return Bignum(BN_new()); }
