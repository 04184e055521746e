/*
 * Turns 16-bit stereo PCM into ALAC packets of 352 frames, all written in escape form. Creation
 * decides once whether the encoder can work; an unavailable one keeps its reason as text and
 * encodes nothing. Each encode call appends scaled samples to a FIFO inside the encoder, cuts
 * whole blocks off its front and leaves the rest for the next call. No lock guards that state, so
 * calls on one encoder must not overlap.
 */
#include "pipeline/stream_encoder.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "alac/alac352_escape.h"

// The escape lane on the own ALAC352 writer; the other lanes report
// themselves unavailable.
struct StreamEncoder {
  bool available = false;
  std::string backend;
  std::string last_error;
  uint32_t frames_per_packet = 352;
  std::vector<int16_t> pcm_fifo;
  // Scratch for one packet: 352 stereo 16-bit frames take 352 * 4 = 1408 bytes raw, which leaves 4
  // to spare. It is reused, so each payload is copied out before the next block.
  std::array<uint8_t, 1412> packet{};
};

void StreamEncoderDeleter::operator()(StreamEncoder* encoder) const { delete encoder; }

namespace {

constexpr const char* kLaneNames[] = {"auto_native_apple_ONLY", "native_apple_reference_decode_gate",
                                      "qoown_safe_escape_production", "qoown_ag0_gated_HYBRID_send_native_fallback",
                                      "daZOREzid_OracleLMQGold"};

int16_t scale_sample(int16_t sample, float gain) {
  const double scaled = std::round(static_cast<double>(sample) * static_cast<double>(gain));
  // Clamped before the cast, because converting an out-of-range double to int16_t is undefined:
  // 30000 at gain 1.5 gives 45000 and is stored as 32767.
  return static_cast<int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

EncodedAlacPacket describe_block(const int16_t* block, uint32_t frames) {
  EncodedAlacPacket p;
  int32_t peak = 0;
  double sum = 0.0;
  for (uint32_t i = 0; i < 2 * frames; ++i) {
    peak = std::max(peak, std::abs(static_cast<int32_t>(block[i])));
    sum += static_cast<double>(block[i]) * static_cast<double>(block[i]);
  }
  p.frames = frames;
  p.real_input_frames = frames;
  p.source_peak = peak;
  p.source_rms = std::sqrt(sum / (2.0 * frames));
  p.low_energy = peak < 5;
  p.origin = p.low_energy ? "real_pcm_low_energy" : "real_pcm_audio";
  return p;
}

}  // namespace

const char* stream_lane_name(int32_t lane_mode) {
  return (lane_mode >= 0 && lane_mode <= 4) ? kLaneNames[lane_mode] : kLaneNames[0];
}

StreamEncoderPtr create_stream_encoder(uint32_t frames_per_packet, bool force_own_alac352, int32_t lane_mode) {
  StreamEncoderPtr encoder(new StreamEncoder);
  encoder->frames_per_packet = frames_per_packet == 0 ? 352 : frames_per_packet;
  // Only modes above 4 look at the flag: mode 7 becomes lane 2 when forced and lane 0 otherwise.
  const int32_t lane = lane_mode > 4 ? (force_own_alac352 ? 2 : 0) : lane_mode;
  if (lane != 2 || encoder->frames_per_packet != 352) {
    encoder->last_error = std::string("lane ") + stream_lane_name(lane) + " is not available in this build";
    encoder->backend = encoder->last_error;
    return encoder;
  }
  encoder->available = true;
  encoder->backend = "qoOWN_ALAC352_ENCODER escape lane_mode=qoown_safe_escape_production";
  return encoder;
}

bool stream_encoder_available(const StreamEncoder* encoder) { return encoder != nullptr && encoder->available; }
std::string stream_encoder_backend(const StreamEncoder* encoder) {
  return encoder != nullptr ? encoder->backend : "null";
}
std::string stream_encoder_last_error(const StreamEncoder* encoder) {
  return encoder != nullptr ? encoder->last_error : "encoder allocation failed";
}

std::vector<EncodedAlacPacket> encode_stream_packets(StreamEncoder& e, const int16_t* samples, uint64_t count,
                                                     float gain) {
  std::vector<EncodedAlacPacket> packets;
  if (!e.available || count == 0) return packets;
  // An odd count is refused before anything enters the FIFO; a lone sample would swap left and
  // right for all later audio.
  if (count % 2 != 0) {
    e.last_error = "input PCM sample count is not divisible by channel count";
    return packets;
  }
  for (uint64_t i = 0; i < count; ++i) e.pcm_fifo.push_back(scale_sample(samples[i], gain));
  const uint64_t n = 2ull * e.frames_per_packet;
  uint64_t used = 0;
  // At 352 frames n is 704 samples, so 1000 buffered samples yield one packet and leave 296.
  while (e.pcm_fifo.size() - used >= n) {
    const int16_t* block = e.pcm_fifo.data() + used;
    // Counted as used before encoding, so a block that fails is dropped by the erase below and not
    // retried; blocks after it wait for the next call.
    used += n;
    const Alac352EncodeResult r =
        write_escape_packet(nullptr, nullptr, block, e.frames_per_packet, e.packet.data(), e.packet.size());
    if (!r.encode_ok || r.packet_bytes == 0) {
      e.last_error = std::string("qoOWN_ALAC352 encode failed: ") + (r.message != nullptr ? r.message : "unknown");
      break;
    }
    EncodedAlacPacket p = describe_block(block, e.frames_per_packet);
    p.payload.assign(e.packet.begin(), e.packet.begin() + static_cast<std::ptrdiff_t>(r.packet_bytes));
    p.packet_mode = "escape_fallback";
    p.fallback_reason = "mode2_safe_escape_or_mode_non_ag0_policy";
    p.used_escape = true;
    packets.push_back(std::move(p));
  }
  // Erased only after the loop, because block points into this vector.
  e.pcm_fifo.erase(e.pcm_fifo.begin(), e.pcm_fifo.begin() + static_cast<std::ptrdiff_t>(used));
  return packets;
}
