#pragma once
// Owning wrappers over OpenSSL big numbers; every value is wiped when freed.
#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct BignumFree {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
struct BignumCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;
using BignumCtx = std::unique_ptr<BN_CTX, BignumCtxFree>;

// Big-endian unsigned bytes to a number; empty when allocation fails.
[[nodiscard]] Bignum bignum_from_bytes(std::span<const uint8_t> bytes);
// The minimal form left-padded with zero bytes to `length`; never cut.
[[nodiscard]] std::vector<uint8_t> bignum_to_padded_bytes(const BIGNUM* value, size_t length);
[[nodiscard]] Bignum bignum_new();
