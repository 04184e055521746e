/*
 * Decides for each block whether a compressed packet or the escape packet goes out, and returns a
 * record that explains the choice. encode_hybrid_packet gathers the estimate and the switches in a
 * decision record h; when compressed sending was asked for, try_compressed encodes into a local
 * buffer, decodes the result and applies the oracle rule. A candidate that passes is relabelled by
 * compressed_sent; otherwise its figures flow back into h, and escape_fallback or blocked builds
 * the answer from there. The size estimate is reported but does not steer the choice.
 */
#include "alac/alac352_hybrid.h"

#include <cstring>

#include "alac/alac352_bitstream.h"
#include "alac/alac352_encoder.h"
#include "alac/alac352_escape.h"
#include "alac/alac352_rice.h"
#include "alac/alac352_verify.h"

namespace {

constexpr uint32_t kEstimateMaxK = 14;
constexpr uint32_t kEstimateOverheadBits = 192;
// A full escape packet, as verify_escape_packet reads it, has 23 header bits, 352 * 32 sample bits
// and 3 end bits: 11290, which fills 1412 bytes or 11296 bits.
constexpr uint32_t kEstimateEscapeBits = 11296;

struct Request {
  bool requested = false;
  bool internal = false;
  const char* reason = nullptr;
};

// Tries each k and sums the Rice code length of the zigzag values. The strict comparison keeps the
// smallest k on a tie: a lone difference of 5 gives z = 10, which costs 11, 7, 5 and 5 bits at k 0
// to 3, so k = 2 wins.
uint32_t channel_k(const int32_t* diffs, uint32_t frames, uint32_t& best_cost) {
  uint32_t best_k = 0;
  best_cost = UINT32_MAX;
  for (uint32_t k = 0; k <= kEstimateMaxK; ++k) {
    uint64_t cost = 0;
    for (uint32_t i = 0; i < frames; ++i) {
      const uint32_t z = (static_cast<uint32_t>(diffs[i]) << 1) ^ static_cast<uint32_t>(diffs[i] >> 31);
      cost += (z >> k) + k + 1;
    }
    const uint32_t capped = cost > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(cost);
    if (capped < best_cost) {
      best_cost = capped;
      best_k = k;
    }
  }
  return best_k;
}

// Runs twice on the way to a fallback, from the candidate to h and from h to the escape record.
// After a rejected candidate these fields, packet_bits included, therefore describe that candidate
// and not the escape packet that went out.
void copy_mirror_fields(const Alac352EncodeResult& from, Alac352EncodeResult& to) {
  to.ag0_apple_parity_mirror_available = from.ag0_apple_parity_mirror_available;
  to.ag0_apple_parity_mirror_used = from.ag0_apple_parity_mirror_used;
  to.ag0_apple_parity_mirror_escape = from.ag0_apple_parity_mirror_escape;
  to.ag0_apple_parity_mirror_enabled = from.ag0_apple_parity_mirror_enabled;
  to.ag0_mirror_mix_res = from.ag0_mirror_mix_res;
  to.ag0_mirror_num_u = from.ag0_mirror_num_u;
  to.ag0_mirror_num_v = from.ag0_mirror_num_v;
  to.ag0_mirror_bits_u = from.ag0_mirror_bits_u;
  to.ag0_mirror_bits_v = from.ag0_mirror_bits_v;
  to.external_oracle_ok = from.external_oracle_ok;
  to.ag0_candidate_bytes = from.ag0_candidate_bytes;
  to.packet_bits = from.packet_bits;
  to.compressed_internal_roundtrip_ok = from.compressed_internal_roundtrip_ok;
}

void copy_estimate(const Alac352EncodeResult& from, Alac352EncodeResult& to) {
  to.compressed_candidate_smaller = from.compressed_candidate_smaller;
  to.left_k = from.left_k;
  to.right_k = from.right_k;
  to.candidate_bits = from.candidate_bits;
}

Alac352EncodeResult finish(const Alac352EncodeResult& r, Alac352EncodeResult* out) {
  if (out != nullptr) *out = r;
  return r;
}

// Makes and verifies the candidate. True when D is the packet to send (already
// copied to the caller's buffer); otherwise req.reason says why not and h
// carries D's figures.
bool try_compressed(Alac352EncoderState& state, Alac352EncodeResult& h, Alac352EncodeResult& d, const int16_t* pcm,
                    uint32_t frames, uint8_t* out, uint64_t capacity, const Alac352HybridPolicy& policy,
                    Request& req) {
  // The candidate is built here so that out stays untouched until every check has passed; an
  // escape packet may still have to be written there.
  uint8_t candidate[kAlac352EscapeBytes] = {};
  d = encode_ag0_packet(state, pcm, frames, candidate, sizeof candidate);
  d.ag0_candidate_bytes = d.packet_bytes;
  if (d.packet_bits == 0) d.packet_bits = static_cast<uint32_t>(d.packet_bytes * 8);
  d.compressed_candidate_analyzed = h.compressed_candidate_analyzed || d.compressed_candidate_analyzed;
  // The encoder's record replaced d as a whole, so the estimate has to be put back from h.
  copy_estimate(h, d);
  d.escape_bits = h.escape_bits;
  d.rice_selftest_ok = h.rice_selftest_ok;
  d.compressed_send_env_enabled = true;
  d.unsafe_internal_oracle = req.internal;
  d.packet_mode = "ag0_candidate";
  d.external_oracle_available = false;
  d.external_oracle_attempted = false;
  if (!d.encode_ok) {
    req.reason = d.message;
  } else {
    // The round trip runs even when the oracle rule will refuse the packet, so the record still
    // shows whether the candidate decoded correctly.
    d.compressed_internal_roundtrip_ok = verify_ag0_packet(&state, candidate, d.packet_bytes, pcm, frames).ok;
    // No external oracle is consulted here: with require_external_oracle set, the internal
    // override is the one way through.
    const bool oracle_ok = !policy.require_external_oracle || req.internal;
    if (d.compressed_internal_roundtrip_ok && oracle_ok && out != nullptr && capacity >= d.packet_bytes) {
      std::memcpy(out, candidate, d.packet_bytes);
      return true;
    }
    // The first failed check names the reason: round trip, then oracle, then buffer. A null out is
    // reported as a buffer that is too small.
    req.reason = !d.compressed_internal_roundtrip_ok ? "ag0_internal_roundtrip_failed"
                 : !oracle_ok                        ? "external_reference_oracle_required"
                                                     : "output_buffer_too_small_for_ag0";
  }
  // h outlives the candidate, so what the fallback record should say about it must be copied now.
  copy_mirror_fields(d, h);
  h.compressed_send_env_enabled = true;
  h.unsafe_internal_oracle = req.internal;
  return false;
}

// Works on a copy of the candidate's record, replacing the provisional mode and clearing the
// fallback marks; sizes and estimate stay as try_compressed left them.
Alac352EncodeResult compressed_sent(Alac352EncodeResult d, bool internal) {
  d.used_escape = false;
  d.compressed_payload = true;
  d.used_ag0_compressed = true;
  d.compressed_send_blocked_by_oracle = false;
  d.packet_mode = "ag0_compressed";
  d.fallback_reason = "none";
  d.message = internal ? "WIP00008E AG0 compressed packet emitted by explicit internal-oracle lab override"
                       : "WIP00008E AG0 compressed packet emitted after oracle gate";
  return d;
}

// Starts from the escape writer's own record, so encode_ok and packet_bytes tell how that write
// went, then adds the decision data from h. A write into a too small buffer thus still comes back
// labelled escape_fallback, with encode_ok false.
Alac352EncodeResult escape_fallback(const Alac352EncodeResult& h, const int16_t* pcm, uint32_t frames, uint8_t* out,
                                    uint64_t capacity, const Alac352HybridPolicy& policy, const char* reason) {
  Alac352EncodeResult e = write_escape_packet(nullptr, nullptr, pcm, frames, out, capacity);
  e.compressed_candidate_analyzed = h.compressed_candidate_analyzed;
  copy_estimate(h, e);
  // Without an estimate h holds no escape size, and the size of the written packet stands in.
  e.escape_bits = h.escape_bits != 0 ? h.escape_bits : static_cast<uint32_t>(e.packet_bytes * 8);
  e.rice_selftest_ok = h.rice_selftest_ok;
  copy_mirror_fields(h, e);
  e.external_oracle_available = h.external_oracle_available;
  e.external_oracle_attempted = h.external_oracle_attempted;
  e.compressed_send_env_enabled = h.compressed_send_env_enabled;
  e.unsafe_internal_oracle = h.unsafe_internal_oracle;
  // compressed_send_env_enabled means that compressed sending was asked for, by policy or by
  // environment. The flag tells that the oracle rule applied, even if the candidate had already
  // failed for another reason.
  e.compressed_send_blocked_by_oracle =
      h.compressed_send_env_enabled && policy.require_external_oracle && !h.unsafe_internal_oracle;
  e.used_escape = true;
  e.compressed_payload = false;
  e.used_ag0_compressed = false;
  e.packet_mode = "escape_fallback";
  e.fallback_reason = reason;
  e.message = "WIP00008E oracle-gated hybrid: decision logged, escape fallback emitted";
  return e;
}

// Writes nothing to the caller's buffer and reports 0 bytes. The oracle flag is set for every
// refusal that ends here, so fallback_reason is the field that tells the cases apart.
Alac352EncodeResult blocked(Alac352EncodeResult h, const char* reason) {
  h.encode_ok = false;
  h.packet_bytes = 0;
  h.used_escape = false;
  h.compressed_payload = false;
  h.compressed_send_blocked_by_oracle = true;
  h.packet_mode = "blocked_no_escape";
  h.fallback_reason = reason;
  h.message = "WIP00008E compressed send blocked: external Apple/reference oracle required and escape fallback disabled";
  return h;
}

}  // namespace

// Fields not set here keep their zero defaults. The send flag reflects the environment alone; a
// request made through a policy does not show in it.
Alac352RuntimeFlags alac352_runtime_flags(Alac352RuntimeFlags* flags) {
  Alac352RuntimeFlags f;
  f.escape_ok = 1;
  f.predictor_rice_connected = 1;
  f.compressed_send_requires_oracle = 1;
  f.compressed_send_enabled = env_flag_yes("QOALAC352_ENABLE_COMPRESSED_SEND") ? 1 : 0;
  if (flags != nullptr) *flags = f;
  return f;
}

void estimate_rice_candidate(const int16_t* pcm, uint32_t frames, Alac352EncodeResult& result) {
  // The range check protects the fixed arrays below; on refused input result keeps its old values.
  if (pcm == nullptr || frames < 1 || frames > kAlac352Frames) return;
  int16_t channel[kAlac352Frames];
  int32_t diffs[kAlac352Frames];
  uint32_t costs[2] = {};
  uint32_t ks[2] = {};
  for (uint32_t c = 0; c < 2; ++c) {
    for (uint32_t i = 0; i < frames; ++i) channel[i] = pcm[2 * i + c];
    first_difference(channel, frames, diffs);
    ks[c] = channel_k(diffs, frames, costs[c]);
  }
  result.left_k = ks[0];
  result.right_k = ks[1];
  result.candidate_bits = costs[0] + costs[1] + kEstimateOverheadBits;
  result.escape_bits = kEstimateEscapeBits;
  result.compressed_candidate_analyzed = true;
  // The comparison uses the full-block size even for a partial block. Channel costs of 4000 and
  // 4200 bits give 4000 + 4200 + 192 = 8392, below 11296, so the candidate counts as smaller.
  result.compressed_candidate_smaller = result.candidate_bits < kEstimateEscapeBits;
}

Alac352EncodeResult encode_hybrid_packet(Alac352EncoderState& state, Alac352EncodeResult* result, const int16_t* pcm,
                                         uint32_t frames, uint8_t* out, uint64_t capacity,
                                         const Alac352HybridPolicy& policy) {
  Alac352EncodeResult h = alac352_undecided_result();
  // The verdict is only reported; a failed battery does not stop the encode. The first call in the
  // process pays for running it.
  h.rice_selftest_ok = rice_selftest_verdict();
  if (policy.analyze_candidate) estimate_rice_candidate(pcm, frames, h);
  h.packet_mode = "decision_pending";
  h.fallback_reason = "not_decided";
  Request req;
  req.requested = policy.request_compressed_send || env_flag_yes("QOALAC352_ENABLE_COMPRESSED_SEND");
  req.internal = policy.allow_internal_oracle || env_flag_yes("QOALAC352_ALLOW_INTERNAL_ORACLE_COMPRESSED");
  if (!req.requested) {
    req.reason = "QOALAC352_ENABLE_COMPRESSED_SEND_not_enabled";
    h.compressed_send_env_enabled = false;
    h.unsafe_internal_oracle = req.internal;
  } else {
    // d is kept apart from h so that a rejected candidate's encode_ok and packet_bytes cannot end
    // up in the fallback record.
    Alac352EncodeResult d;
    if (try_compressed(state, h, d, pcm, frames, out, capacity, policy, req)) {
      return finish(compressed_sent(d, req.internal), result);
    }
  }
  if (!policy.allow_escape_fallback) return finish(blocked(h, req.reason), result);
  return finish(escape_fallback(h, pcm, frames, out, capacity, policy, req.reason), result);
}
