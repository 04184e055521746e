#include "pipeline/stream_encoder.h"

#include <memory>

#include "alac/alac_lane_encoder.h"
#include "alac/lane_mode.h"

// The handle's view of the ALAC lane encoder.
struct StreamEncoder {
  std::unique_ptr<AlacLaneEncoder> lane;
};

void StreamEncoderDeleter::operator()(StreamEncoder* encoder) const {
  if (encoder != nullptr) destroy_alac_lane_encoder(encoder->lane);
  delete encoder;
}

const char* stream_lane_name(int32_t lane_mode) { return alac_lane_mode_policy_name(lane_mode); }

StreamEncoderPtr create_stream_encoder(uint32_t frames_per_packet, bool force_own_alac352, int32_t lane_mode) {
  StreamEncoderPtr encoder(new StreamEncoder);
  encoder->lane = create_alac_lane_encoder(44100, 2, frames_per_packet, force_own_alac352, lane_mode);
  return encoder;
}

bool stream_encoder_available(const StreamEncoder* encoder) { return encoder != nullptr && encoder->lane->available; }
std::string stream_encoder_backend(const StreamEncoder* encoder) {
  return encoder != nullptr ? encoder->lane->backend : "null";
}
std::string stream_encoder_last_error(const StreamEncoder* encoder) {
  return encoder != nullptr ? encoder->lane->last_error : "encoder allocation failed";
}

std::vector<EncodedAlacPacket> encode_stream_packets(StreamEncoder& encoder, const int16_t* samples, uint64_t count,
                                                     float gain) {
  if (samples == nullptr) return {};
  return encode_alac_lane_packets(encoder.lane.get(), {samples, static_cast<size_t>(count)}, gain);
}
