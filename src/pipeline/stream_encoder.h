#pragma once
// The StreamHandle's view of its ALAC lane encoder: creation for one stream,
// availability and texts, and the encode call of the audio workers. Creation
// and destruction run on the thread that configures or tears the handle down;
// encoding runs on the audio worker thread only.
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/stream_handle.h"
#include "rtp/rtp_queued_packet.h"

// 44100 Hz stereo at the stream's frames per packet (0 means 352). Never
// empty: an encoder that cannot produce correct packets reports itself
// unavailable with a reason.
[[nodiscard]] StreamEncoderPtr create_stream_encoder(uint32_t frames_per_packet, bool force_own_alac352,
                                                     int32_t lane_mode);
[[nodiscard]] bool stream_encoder_available(const StreamEncoder* encoder);
// The active back end's description, or the failure text.
[[nodiscard]] std::string stream_encoder_backend(const StreamEncoder* encoder);
[[nodiscard]] std::string stream_encoder_last_error(const StreamEncoder* encoder);
// Buffers the samples (scaled by gain) and returns every whole packet made, in order.
[[nodiscard]] std::vector<EncodedAlacPacket> encode_stream_packets(StreamEncoder& encoder, const int16_t* samples,
                                                                   uint64_t count, float gain);
// The lane's policy name; mode 0 and unknown modes print "auto_native_apple_ONLY".
[[nodiscard]] const char* stream_lane_name(int32_t lane_mode);
