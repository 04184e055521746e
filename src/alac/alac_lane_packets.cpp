// encode_alac_lane_packets: one packet per whole block, by the lane's rule.
#include "alac/alac_lane_packets.h"

#include <cmath>
#include <new>

#include "alac/alac352_encode_result.h"
#include "alac/alac352_encoder.h"
#include "alac/alac352_escape.h"
#include "alac/alac352_verify.h"
#include "alac/alac_native_gate.h"

namespace {

// Next goes on to the following block, whether or not this one gave a packet. EndCall stops the
// current call, but packets already collected are still returned.
enum class BlockOutcome { Next, EndCall };

// Exclusive bound: a block peaking at 4 counts as low energy, one peaking at 5 as audio.
constexpr int32_t kLowEnergyPeak = 5;

int16_t scale_sample(int16_t sample, float gain) {
  // Halves round away from zero: 3 at gain 0.5 is 1.5 and becomes 2, while -3 becomes -2.
  const double scaled = std::round(static_cast<double>(sample) * static_cast<double>(gain));
  // An infinite gain times a zero sample is NaN. It would pass both range checks below, and
  // converting it to an integer is undefined.
  if (std::isnan(scaled)) return 0;
  // Loud input saturates instead of wrapping: 20000 at gain 2 is 40000 and becomes 32767.
  if (scaled > 32767.0) return 32767;
  if (scaled < -32768.0) return -32768;
  return static_cast<int16_t>(scaled);
}

// Returns false when memory runs out. The failed resize leaves the queue as it was, so older
// samples survive and only the new ones are lost.
bool append_scaled(AlacLaneEncoder& e, std::span<const int16_t> samples, float gain) {
  try {
    const size_t at = e.pcm_fifo.size();
    e.pcm_fifo.resize(at + samples.size());
    // Unity gain gives the same samples as scale_sample would, so a plain copy is enough.
    if (gain == 1.0f) {
      std::copy(samples.begin(), samples.end(), e.pcm_fifo.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      for (size_t i = 0; i < samples.size(); ++i) e.pcm_fifo[at + i] = scale_sample(samples[i], gain);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

size_t block_samples(const AlacLaneEncoder& e) { return size_t{e.frames_per_packet} * e.channels; }

// The fields every packet carries about its block.
EncodedAlacPacket describe_block(const AlacLaneEncoder& e, const int16_t* block) {
  // Peak and RMS are taken from the queued samples, so they describe the audio after gain, not the
  // caller's input.
  EncodedAlacPacket p;
  const size_t n = block_samples(e);
  p.source_peak = block_peak(block, n);
  p.low_energy = p.source_peak < kLowEnergyPeak;
  p.origin = p.low_energy ? "real_pcm_low_energy" : "real_pcm_audio";
  p.frames = e.frames_per_packet;
  // Equal to frames because blocks are cut only from whole queued data and are never padded.
  p.real_input_frames = e.frames_per_packet;
  p.source_rms = block_rms(block, n);
  return p;
}

void mark_reference_gated(EncodedAlacPacket& p) {
  p.internal_roundtrip_ok = true;
  p.external_oracle_ok = true;
  p.external_oracle_available = true;
  p.external_oracle_attempted = true;
}

// Encodes the block with the lane's reference encoder into its native buffer
// and runs the reference-decode gate; the packet length, 0 on either failure
// (encode_failed tells which) with the gate's message in gate_message.
size_t encode_gated_reference(AlacLaneEncoder& e, const int16_t* block, const char* origin, int32_t& status,
                              const char*& gate_message) {
  if (e.native_output_buffer.empty()) e.native_output_buffer.assign(kReferencePacketCapacity, 0);
  const size_t length =
      encode_reference_block(e.codec, *e.reference_encoder, e.input_format, e.output_format, block,
                             static_cast<uint32_t>(block_samples(e)), e.native_output_buffer.data(),
                             e.native_output_buffer.size(), &status);
  gate_message = nullptr;
  // Returning with gate_message still null is how callers recognise a failed encode; status then
  // holds the codec's code.
  if (length == 0) return 0;
  AlacReferenceDecodeReport report;
  if (passes_reference_decode_gate(e.magic_cookie, e.native_output_buffer.data(), length, block, e.frames_per_packet,
                                   origin, e.native_packet_index, &report)) {
    return length;
  }
  // Never left null after a gate failure, otherwise the callers would take it for a failed encode.
  gate_message = report.message != nullptr ? report.message : "unknown";
  return 0;
}

// Runs the own encoder and verifier beside the reference packet. Neither result is kept, so a
// failure here cannot hold back or change the packet that is sent.
void own_dry_run(AlacLaneEncoder& e, const int16_t* block) {
  // Native lane setup does not allocate this buffer, so the first dry run does.
  if (e.own_packet_buffer.empty()) e.own_packet_buffer.assign(kAlac352EscapeBytes, 0);
  const Alac352EncodeResult r = encode_ag0_packet(e.own_state, block, e.frames_per_packet, e.own_packet_buffer.data(),
                                                  e.own_packet_buffer.size());
  if (r.encode_ok) {
    (void)verify_ag0_packet(&e.own_state, e.own_packet_buffer.data(), r.packet_bytes, block, e.frames_per_packet);
  }
}

// Path of the lanes that send reference packets. An encoder failure ends the call, while a packet
// that merely fails the decode gate costs its own block and the loop goes on.
BlockOutcome reference_path(AlacLaneEncoder& e, const int16_t* block, std::vector<EncodedAlacPacket>& out) {
  // Raised before encoding, so failed blocks use up a number too and the index counts attempts,
  // not packets sent.
  ++e.native_packet_index;
  EncodedAlacPacket p = describe_block(e, block);
  int32_t status = 0;
  const char* gate_message = nullptr;
  const size_t length = encode_gated_reference(e, block, p.origin.c_str(), status, gate_message);
  if (length == 0 && gate_message == nullptr) {
    e.last_error = "native ALAC Encode failed before C3A oracle gate: " + std::to_string(status);
    ++e.dropped_blocks;
    return BlockOutcome::EndCall;
  }
  if (length == 0) {
    e.last_error = std::string("native Apple ALAC C3A reference decode gate failed: ") + gate_message;
    ++e.dropped_blocks;
    return BlockOutcome::Next;
  }
  const bool lane1 = e.mode == AlacLaneMode::NativeAppleReferenceDecodeGate;
  // Copied out because the native buffer is overwritten by the next block.
  p.payload.assign(e.native_output_buffer.begin(), e.native_output_buffer.begin() + static_cast<std::ptrdiff_t>(length));
  p.packet_mode = lane1 ? "native_apple_reference_oracle_passed" : "native_apple_only";
  p.fallback_reason = "none";
  p.encoder_message =
      lane1 ? "WIP00008J Mode1 native Apple packet passed reference Decode() gate; qoOWN dry-run may be logged but "
              "native packet remains the real RTP packet"
            : "WIP00008J Mode0 native Apple open-source ALAC ONLY; no qoOWN dry-run, no shadow oracle, no fallback";
  mark_reference_gated(p);
  p.oracle_submitted = true;
  p.oracle_gate_passed = true;
  if (lane1) own_dry_run(e, block);
  out.push_back(std::move(p));
  return BlockOutcome::Next;
}

// The own encoder's verdict on a packet it wrote.
void copy_own_result(const Alac352EncodeResult& r, EncodedAlacPacket& p) {
  p.candidate_analyzed = r.compressed_candidate_analyzed;
  p.candidate_smaller = r.compressed_candidate_smaller;
  p.internal_oracle_allowed = r.unsafe_internal_oracle;
  p.ag0_candidate_bytes = r.ag0_candidate_bytes;
  p.packet_bits = r.packet_bits;
  p.encoder_message = r.message != nullptr ? r.message : "unknown";
}

void escape_packet_flags(const Alac352EncodeResult& r, const LaneOracleStatus& oracle, EncodedAlacPacket& p) {
  copy_own_result(r, p);
  p.used_escape = true;
  p.internal_roundtrip_ok = r.compressed_internal_roundtrip_ok;
  p.external_oracle_ok = r.external_oracle_ok || oracle.reference_ready;
  p.external_oracle_available = r.external_oracle_available || oracle.exists;
  p.external_oracle_attempted = r.external_oracle_attempted || oracle.submitted;
  p.blocked_by_oracle = r.compressed_send_blocked_by_oracle;
}

void compressed_packet_flags(const Alac352EncodeResult& r, EncodedAlacPacket& p) {
  copy_own_result(r, p);
  p.used_ag0_compressed = true;
  mark_reference_gated(p);
  p.compressed_send_enabled = true;
  p.oracle_lab_send = true;
}

// Lane 4's mirror chose the escape form and the own verifier read it back:
// a standard packet, sent rather than losing the block.
void mirror_escape_flags(const Alac352EncodeResult& r, EncodedAlacPacket& p) {
  copy_own_result(r, p);
  p.used_escape = true;
  p.internal_roundtrip_ok = true;
  p.compressed_send_enabled = true;
  p.packet_mode = "ag0_mirror_escape_form";
  p.fallback_reason = "mirror_chose_escape_form_verified";
}

// Wraps the fallback encoder for the hybrid lane. Unlike reference_path, a failed decode gate also
// ends the call here, because the callee reports both kinds of failure as false.
BlockOutcome native_fallback(AlacLaneEncoder& e, const int16_t* block, const EncodedAlacPacket& described,
                             const LaneOracleStatus& oracle, const char* reason,
                             std::vector<EncodedAlacPacket>& out) {
  if (encode_native_fallback_packet(e, block, described.low_energy, oracle, reason, out)) return BlockOutcome::Next;
  ++e.dropped_blocks;
  return BlockOutcome::EndCall;
}

// Steps common to the own packets: a failed encode ends the call; a packet
// leaves with the bytes the own encoder wrote.
BlockOutcome append_own_packet(AlacLaneEncoder& e, const Alac352EncodeResult& r, EncodedAlacPacket& p,
                               std::vector<EncodedAlacPacket>& out) {
  // Checked before the payload is copied, so a failed encode never sends what the buffer still
  // holds from an earlier block.
  if (!r.encode_ok || r.packet_bytes == 0) {
    e.last_error = std::string("qoOWN_ALAC352 encode failed: ") + (r.message != nullptr ? r.message : "unknown");
    ++e.dropped_blocks;
    return BlockOutcome::EndCall;
  }
  p.payload.assign(e.own_packet_buffer.data(), e.own_packet_buffer.data() + r.packet_bytes);
  out.push_back(std::move(p));
  return BlockOutcome::Next;
}

BlockOutcome escape_block(AlacLaneEncoder& e, const int16_t* block, const LaneOracleStatus& oracle,
                          EncodedAlacPacket& p, std::vector<EncodedAlacPacket>& out) {
  const Alac352EncodeResult r = write_escape_packet(&e.own_state, nullptr, block, e.frames_per_packet,
                                                    e.own_packet_buffer.data(), e.own_packet_buffer.size());
  escape_packet_flags(r, oracle, p);
  p.packet_mode = "escape_fallback";
  p.fallback_reason = "mode2_safe_escape_or_mode_non_ag0_policy";
  return append_own_packet(e, r, p, out);
}

// Lanes 3 and 4 once compressed sending is allowed: the packet must decode
// back in the own verifier and be in the reference encoder's layout.
BlockOutcome compressed_block(AlacLaneEncoder& e, const int16_t* block, const LaneOracleStatus& oracle,
                              EncodedAlacPacket& p, std::vector<EncodedAlacPacket>& out) {
  const bool lane3 = e.mode == AlacLaneMode::QoownAg0GatedHybrid;
  uint8_t* buffer = e.own_packet_buffer.data();
  const Alac352EncodeResult r =
      encode_ag0_packet(e.own_state, block, e.frames_per_packet, buffer, e.own_packet_buffer.size());
  // The short circuit keeps the verifier away from the buffer when the encode failed.
  const bool verified =
      r.encode_ok && verify_ag0_packet(&e.own_state, buffer, r.packet_bytes, block, e.frames_per_packet).ok;
  // The verifier also accepts the legacy layout, so passing it is not enough; the encoder must
  // also report that it used the mirror layout.
  const bool mirror_layout = verified && r.ag0_apple_parity_mirror_used;
  if (mirror_layout && !r.ag0_apple_parity_mirror_escape) {
    compressed_packet_flags(r, p);
    p.packet_mode = "ag0_compressed";
    p.fallback_reason = "none";
    p.encoder_message =
        lane3 ? "WIP00008J Mode3 hybrid: qoOWN AG0 compressed selected after native oracle gate pass, no mismatch, "
                "and bounded lag; native Apple fallback unused"
              : "WIP00008J Mode4 daZOREzid_OracleLMQGold: qoOWN-only AG0 compressed send after direct LMQGold "
                "roundtrip gate; native Apple live parallel disabled";
    return append_own_packet(e, r, p, out);
  }
  // Also taken by a verified mirror packet in escape form: the hybrid lane replaces that with a
  // reference packet, while lane 4 sends it.
  if (lane3) return native_fallback(e, block, p, oracle, "qoown_ag0_direct_gate_failed", out);
  if (mirror_layout) {
    mirror_escape_flags(r, p);
    ++e.mirror_escape_sends;
    return append_own_packet(e, r, p, out);
  }
  // Reached in lane 4 when the encode or the verification failed, or when the packet is in the
  // legacy layout.
  e.last_error = "Mode4 daZOREzid_OracleLMQGold AG0 gate failed; native Apple fallback is disabled by GUI lane policy";
  ++e.dropped_blocks;
  return BlockOutcome::EndCall;
}

// Picks the packet form for one block. Lane 4 always tries compression; the hybrid lane tries it
// only while the oracle's record is good and otherwise sends a reference packet; any other own
// lane sends the escape form.
BlockOutcome own_path(AlacLaneEncoder& e, const int16_t* block, std::vector<EncodedAlacPacket>& out) {
  ++e.own_packet_index;
  const bool lane3 = e.mode == AlacLaneMode::QoownAg0GatedHybrid;
  const bool lane4 = e.mode == AlacLaneMode::OracleLmqGold;
  bool submitted = false;
  if (lane3 && e.oracle) submitted = submit_oracle_job(e.oracle.get(), e.own_packet_index, block);
  // Only the submitted flag concerns this block; the counters cover the oracle's whole run.
  // Without a runtime every field keeps its default.
  const LaneOracleStatus oracle = read_lane_oracle_status(e.oracle.get(), submitted);
  // All three conditions are needed in the hybrid lane: a passed gate says nothing about later
  // mismatches, and a clean record says little once the worker has fallen behind.
  const bool compressed_allowed =
      lane4 || (lane3 && oracle.gate_passed && oracle.no_mismatch_so_far && oracle.bounded_lag);
  EncodedAlacPacket p = describe_block(e, block);
  p.oracle_submitted = oracle.submitted;
  p.oracle_gate_passed = oracle.gate_passed;
  if (compressed_allowed) return compressed_block(e, block, oracle, p, out);
  if (lane3) return native_fallback(e, block, p, oracle, "qoown_ag0_gate_not_passed_or_oracle_lag", out);
  return escape_block(e, block, oracle, p, out);
}

}  // namespace

// Takes a snapshot of the oracle's counters and derives the flags that own_path decides on. The
// loads are separate, so the worker may finish a job between them.
LaneOracleStatus read_lane_oracle_status(const AppleOracleRuntime* oracle, bool submitted) {
  LaneOracleStatus s;
  if (oracle == nullptr) return s;
  s.exists = true;
  s.submitted = submitted;
  // The worker raises compared after every other figure of a job, so reading
  // it first never sees a finished job without its passes.
  s.compared_count = oracle->compared.load(std::memory_order_acquire);
  s.submitted_count = oracle->submitted.load(std::memory_order_relaxed);
  s.payload_bitexact_passes = oracle->payload_bitexact_passes.load(std::memory_order_relaxed);
  s.pcm_exact_passes = oracle->qoown_pcm_exact_passes.load(std::memory_order_relaxed);
  s.reference_ready = oracle->apple_reference_gate_passed.load(std::memory_order_relaxed);
  s.gate_passed = oracle->gate_bitexact_passed.load(std::memory_order_relaxed);
  // Guards the unsigned subtraction: a compared count above the submitted one would wrap, so it is
  // given a lag far beyond the limit instead.
  s.lag = s.compared_count > s.submitted_count ? 999999999 : s.submitted_count - s.compared_count;
  s.all_submitted_bitexact = s.submitted_count != 0 && s.compared_count == s.submitted_count &&
                             s.payload_bitexact_passes == s.submitted_count && s.pcm_exact_passes == s.submitted_count;
  // Needs at least one finished comparison, so a fresh oracle does not qualify. With 10 submitted,
  // 9 compared and 9 passes of each kind this is true, while all_submitted_bitexact is false. A
  // job finishing between the loads can show 10 passes against 9 compared; that reads as false,
  // and the block takes the fallback.
  s.no_mismatch_so_far = s.compared_count != 0 && s.payload_bitexact_passes == s.compared_count &&
                         s.pcm_exact_passes == s.compared_count;
  // One job may be outstanding: 10 submitted and 9 compared is accepted, 8 compared is not.
  s.bounded_lag = s.lag <= 1;
  return s;
}

// Encodes the block with the reference encoder and appends it with the given reason. False means
// nothing was appended; counting the dropped block is left to the caller.
bool encode_native_fallback_packet(AlacLaneEncoder& e, const int16_t* block, bool low_energy,
                                   const LaneOracleStatus& oracle, const char* reason,
                                   std::vector<EncodedAlacPacket>& out) {
  // Other lanes are refused outright, and this refusal leaves last_error unchanged.
  if (e.mode != AlacLaneMode::QoownAg0GatedHybrid) return false;
  if (!e.reference_encoder) {
    e.last_error = "Mode3 native Apple fallback requested but native encoder is not initialized";
    return false;
  }
  EncodedAlacPacket p = describe_block(e, block);
  // The caller's verdict replaces the one just computed, so the flag matches its own description
  // of the block.
  p.low_energy = low_energy;
  int32_t status = 0;
  const char* gate_message = nullptr;
  ++e.native_packet_index;
  const size_t length = encode_gated_reference(e, block, p.origin.c_str(), status, gate_message);
  if (length == 0 && gate_message == nullptr) {
    e.last_error = "Mode3 native Apple fallback encode failed: " + std::to_string(status);
    return false;
  }
  if (length == 0) {
    e.last_error = std::string("Mode3 native Apple fallback decode gate failed: ") + gate_message;
    return false;
  }
  p.payload.assign(e.native_output_buffer.begin(), e.native_output_buffer.begin() + static_cast<std::ptrdiff_t>(length));
  p.packet_mode = "native_apple_fallback";
  p.fallback_reason = reason != nullptr ? reason : "qoown_ag0_gate_not_passed";
  p.encoder_message = "WIP00008J Mode3 hybrid: qoOWN AG0 rejected/not-ready, native Apple fallback packet sent";
  mark_reference_gated(p);
  p.blocked_by_oracle = true;
  p.oracle_submitted = oracle.submitted;
  p.oracle_gate_passed = oracle.gate_passed;
  out.push_back(std::move(p));
  return true;
}

// Queues the scaled samples, then turns each whole block into at most one packet. With 700 samples
// waiting, 800 new ones make 1500: two blocks of 704 are used and 92 stay for the next call.
std::vector<EncodedAlacPacket> encode_alac_lane_packets(AlacLaneEncoder* encoder, std::span<const int16_t> samples,
                                                        float gain) {
  std::vector<EncodedAlacPacket> out;
  if (encoder == nullptr || !encoder->available || samples.empty()) return out;
  AlacLaneEncoder& e = *encoder;
  const size_t channels = e.channels == 0 ? 1 : e.channels;
  // Checked before anything is queued, because a partial frame would swap left and right for all
  // later audio.
  if (samples.size() % channels != 0) {
    e.last_error = "input PCM sample count is not divisible by channel count";
    return out;
  }
  if (!append_scaled(e, samples, gain)) {
    e.last_error = "input PCM could not be buffered: out of memory";
    return out;
  }
  const size_t n = block_samples(e);
  // Terminates because an available encoder has 352 stereo frames per block, so n is 704 and never
  // 0.
  while (e.pcm_fifo.size() - e.pcm_fifo_head >= n) {
    // Points into the queue, so the queue must not grow or shrink until the loop is done; used
    // samples are only skipped by moving the head.
    const int16_t* block = e.pcm_fifo.data() + e.pcm_fifo_head;
    // Advanced before encoding, so a block that fails is consumed as well and not retried.
    e.pcm_fifo_head += n;
    const BlockOutcome outcome = e.own_ready ? own_path(e, block, out) : reference_path(e, block, out);
    // Whole blocks behind the failed one stay queued and are taken up by the next call that brings
    // samples.
    if (outcome == BlockOutcome::EndCall) break;
  }
  // Removes all used blocks in one move instead of shifting the queue per block, and puts the head
  // back at 0 for the next call.
  e.pcm_fifo.erase(e.pcm_fifo.begin(), e.pcm_fifo.begin() + static_cast<std::ptrdiff_t>(e.pcm_fifo_head));
  e.pcm_fifo_head = 0;
  return out;
}
