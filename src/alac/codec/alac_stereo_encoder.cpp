#include "alac/codec/alac_stereo_encoder.h"

#include "alac/codec/alac_format.h"
#include "alac/codec/alac_golomb.h"
#include "alac/codec/alac_matrix.h"
#include "alac/codec/alac_predictor.h"
#include "alac/codec/alac_status.h"

namespace {

constexpr uint32_t kMixSearchDilate = 8;
constexpr uint32_t kOrderSearchDilate = 32;
constexpr uint32_t kOrderSearchPasses = 8;
constexpr uint32_t kMixSearchOrder = 8;
constexpr uint32_t kOrders[2] = {4, 8};
constexpr uint32_t kNoCost = 1u << 31;

void prepare_history(AlacStereoHistory& h) {
  if (h.ready) return;
  for (uint32_t pair = 0; pair < kAlacChannelPairs; ++pair) {
    h.last_mix_res[pair] = 0;
    for (uint32_t row = 0; row < kAlacCoefRows; ++row) {
      alac_predictor_init_coefs(h.coefs_u[pair][row], kAlacDenShift, kAlacCoefRows);
      alac_predictor_init_coefs(h.coefs_v[pair][row], kAlacDenShift, kAlacCoefRows);
    }
  }
  h.ready = true;
}

// Codes both residual arrays (count values each) into out, or only counts
// their bits when out is null (the searches). A writer that runs out of room
// only drops bytes: its position still counts them, the escape check looks at
// that position, and the caller judges the overflow flag. False when a coding
// written to out holds the code decoders read differently.
bool code_pair(const AlacStereoWork& work, uint32_t count, AlacBitWriter* out, AlacStereoDecision& d) {
  const AlacGolombParams params =
      alac_golomb_setup(kAlacDefaultMb, kAlacDefaultPb, kAlacDefaultKb, count, count, kAlacDefaultMaxRun);
  if (out == nullptr) {
    d.bits_u = alac_golomb_count(params, work.residual_u, count, kAlacStereoChanBits16);
    d.bits_v = alac_golomb_count(params, work.residual_v, count, kAlacStereoChanBits16);
    return true;
  }
  const int32_t u = alac_golomb_encode(params, work.residual_u, *out, count, kAlacStereoChanBits16, &d.bits_u);
  const int32_t v = alac_golomb_encode(params, work.residual_v, *out, count, kAlacStereoChanBits16, &d.bits_v);
  return u != kAlacStatusSplitCode && v != kAlacStatusSplitCode;
}

void predict_pair(AlacStereoHistory& h, const AlacStereoWork& work, uint32_t count, uint32_t order) {
  alac_predict(work.mix_u, work.residual_u, count, h.coefs_u[0][order - 1], order, kAlacStereoChanBits16,
               kAlacDenShift);
  alac_predict(work.mix_v, work.residual_v, count, h.coefs_v[0][order - 1], order, kAlacStereoChanBits16,
               kAlacDenShift);
}

void search_mix_res(AlacStereoHistory& h, const int16_t* pcm, uint32_t frames, const AlacStereoWork& work,
                    AlacStereoDecision& d) {
  const uint32_t span = frames / kMixSearchDilate;
  uint32_t best_cost = kNoCost;
  uint32_t best = 0;
  for (uint32_t mix_res = 0; mix_res <= kAlacMaxMixRes; ++mix_res) {
    alac_mix16(pcm, 2, work.mix_u, work.mix_v, span, kAlacDefaultMixBits, static_cast<int32_t>(mix_res));
    predict_pair(h, work, span, kMixSearchOrder);
    (void)code_pair(work, span, nullptr, d);
    if (d.bits_u + d.bits_v < best_cost) {
      best_cost = d.bits_u + d.bits_v;
      best = mix_res;
    }
  }
  h.last_mix_res[0] = static_cast<int16_t>(best);
  d.mix_res = best;
}

// The residual arrays are not cleared here: entries between the two search
// spans still hold the last mixRes candidate's residuals, and the costs count
// them, as the reference decision does.
void search_orders(AlacStereoHistory& h, uint32_t frames, const AlacStereoWork& work, AlacStereoDecision& d,
                   uint32_t& cost_u, uint32_t& cost_v) {
  const uint32_t span = frames / kMixSearchDilate;
  cost_u = kNoCost;
  cost_v = kNoCost;
  d.num_u = kOrders[0];
  d.num_v = kOrders[0];
  for (uint32_t order : kOrders) {
    for (uint32_t pass = 0; pass < kOrderSearchPasses; ++pass) predict_pair(h, work, frames / kOrderSearchDilate, order);
    (void)code_pair(work, span, nullptr, d);
    const uint32_t u = d.bits_u * kMixSearchDilate + 16 * order;
    const uint32_t v = d.bits_v * kMixSearchDilate + 16 * order;
    if (u < cost_u) {
      cost_u = u;
      d.num_u = order;
    }
    if (v < cost_v) {
      cost_v = v;
      d.num_v = order;
    }
  }
}

void write_head(AlacBitWriter& out, bool partial, bool escape, uint32_t frames) {
  alac_bits_write(out, 0, 12);
  alac_bits_write(out, (partial ? 8u : 0u) | (escape ? 1u : 0u), 4);
  if (partial) alac_bits_write(out, frames, 32);
}

void write_channel_params(AlacBitWriter& out, const int16_t* row, uint32_t order) {
  alac_bits_write(out, kAlacDenShift, 8);  // mode 0 in the high nibble
  alac_bits_write(out, (kAlacPbFactorUnity << 5) | order, 8);
  for (uint32_t k = 0; k < order; ++k) alac_bits_write(out, static_cast<uint16_t>(row[k]), 16);
}

// False when the residual coding holds the code decoders read differently.
bool write_compressed(AlacStereoHistory& h, uint32_t frames, bool partial, const AlacStereoWork& work,
                      AlacBitWriter& out, AlacStereoDecision& d) {
  write_head(out, partial, false, frames);
  alac_bits_write(out, kAlacDefaultMixBits, 8);
  alac_bits_write(out, d.mix_res, 8);
  write_channel_params(out, h.coefs_u[0][d.num_u - 1], d.num_u);
  write_channel_params(out, h.coefs_v[0][d.num_v - 1], d.num_v);
  alac_predict(work.mix_u, work.residual_u, frames, h.coefs_u[0][d.num_u - 1], d.num_u, kAlacStereoChanBits16,
               kAlacDenShift);
  alac_predict(work.mix_v, work.residual_v, frames, h.coefs_v[0][d.num_v - 1], d.num_v, kAlacStereoChanBits16,
               kAlacDenShift);
  return code_pair(work, frames, &out, d);
}

void write_escape(const int16_t* pcm, uint32_t frames, bool partial, AlacBitWriter& out) {
  write_head(out, partial, true, frames);
  for (uint32_t i = 0; i < 2 * frames; ++i) alac_bits_write(out, static_cast<uint16_t>(pcm[i]), 16);
}

}  // namespace

void alac_encode_stereo16(AlacStereoHistory& history, const int16_t* pcm, uint32_t frames, uint32_t frame_length,
                          const AlacStereoWork& work, AlacBitWriter& out, AlacStereoDecision& decision) {
  decision = AlacStereoDecision{};
  prepare_history(history);
  const bool partial = frames != frame_length;
  alac_bits_write(out, kAlacElementCpe, 3);
  alac_bits_write(out, 0, 4);
  const AlacBitWriter restart = out;
  decision.escape_bits = 32 * frames + 16 + (partial ? 32 : 0);
  search_mix_res(history, pcm, frames, work, decision);
  alac_mix16(pcm, 2, work.mix_u, work.mix_v, frames, kAlacDefaultMixBits, static_cast<int32_t>(decision.mix_res));
  uint32_t cost_u = 0;
  uint32_t cost_v = 0;
  search_orders(history, frames, work, decision, cost_u, cost_v);
  const uint64_t estimate = uint64_t{cost_u} + cost_v + 64 + (partial ? 32 : 0);
  decision.escape = estimate >= decision.escape_bits;
  if (!decision.escape) {
    // A coding that some receivers would decode wrong goes out as the escape
    // form, which every decoder reads alike.
    const bool decoders_agree = write_compressed(history, frames, partial, work, out, decision);
    decision.escape =
        !decoders_agree || alac_bits_position(out) - alac_bits_position(restart) >= decision.escape_bits;
    if (decision.escape) out = restart;
  }
  if (decision.escape) write_escape(pcm, frames, partial, out);
  alac_bits_write(out, kAlacElementEnd, 3);
  alac_bits_align(out);
}
