/*
 * Builds, sizes and tears down a lane's encoder, and measures block loudness. Creation fills in
 * defaults, clamps the lane and hands over to the own or the native setup, which both refuse any
 * shape but 44100 Hz stereo with 352 frames. Native lanes and the hybrid lane share one routine
 * that opens the reference encoder and checks its cookie. The availability flag is raised only
 * after the last check, so an early return leaves the lane unusable with its reason recorded.
 * Teardown stops the oracle before it frees anything else.
 */
#include "alac/alac_lane_encoder.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "alac/alac352_encode_result.h"
#include "alac/alac352_hybrid.h"
#include "alac/alac_native_gate.h"
#include "alac/codec/alac_config.h"
#include "core/text.h"

namespace {

bool is_alac352_shape(const AlacLaneEncoder& e) {
  return e.sample_rate == 44100 && e.channels == 2 && e.frames_per_packet == kAlac352Frames;
}

// Does not clear available, so it may only be used before that flag is raised.
void fail(AlacLaneEncoder& e, std::string error, std::string backend) {
  e.last_error = std::move(error);
  e.backend = std::move(backend);
}

// For failures whose one text serves as both the error and the backend line.
void fail(AlacLaneEncoder& e, const std::string& error) { fail(e, error, error); }

std::string shape_fields(const AlacLaneEncoder& e, size_t cookie_length) {
  const std::string frames = std::to_string(e.frames_per_packet);
  return "sample_rate=" + std::to_string(e.sample_rate) + " channels=" + std::to_string(e.channels) +
         " requested_frames_per_packet=" + frames + " selected_frames_per_packet=" + frames +
         " asc_len=" + std::to_string(cookie_length) + " lane_mode=" + alac_lane_mode_policy_name(int64_t(e.mode));
}

// Sets up the reference encoder and keeps its cookie: 0 when ready, else the
// codec's status (the encoder object stays) or 1 for a cookie problem (the
// encoder is released and the cookie text is in cookie_problem).
int32_t open_lane_reference(AlacLaneEncoder& e, std::string& cookie_problem) {
  // Both formats stay in the encoder because every later reference encode is given them again.
  e.input_format = alac_lane_input_format(e.sample_rate, e.channels);
  e.output_format = alac_lane_output_format(e.sample_rate, e.channels, e.frames_per_packet);
  e.reference_encoder = std::make_unique<AlacEncoder>();
  const int32_t rc = open_reference_encoder(e.codec, *e.reference_encoder, e.output_format);
  if (rc != 0) return rc;
  e.magic_cookie = read_reference_cookie(e.codec, *e.reference_encoder, e.channels).bytes;
  // The codec has no separate failure status for this step, so an empty cookie is turned into a
  // problem text that create_native_lane matches word for word. Change both together.
  if (e.magic_cookie.empty()) {
    cookie_problem = "empty_cookie";
  } else if (check_exact_cookie_contract(e.magic_cookie, e.frames_per_packet, e.sample_rate, e.channels,
                                         &cookie_problem)) {
    e.native_output_buffer.assign(kReferencePacketCapacity, 0);
    return 0;
  }
  e.reference_encoder.reset();
  e.magic_cookie.clear();
  return 1;
}

void create_own_lane(AlacLaneEncoder& e) {
  if (!is_alac352_shape(e)) {
    return fail(e, "qoOWN_ALAC352_ENCODER_wip00008E only supports 44.1kHz stereo 352-frame PCM16 blocks",
                "qoOWN_ALAC352_ENCODER_wip00008E unavailable unsupported_format");
  }
  // One block in escape form is the largest own packet, so this buffer fits whatever the own
  // encoder writes.
  e.own_packet_buffer.assign(kAlac352EscapeBytes, 0);
  if (e.mode == AlacLaneMode::QoownAg0GatedHybrid) {
    try {
      // Starting a worker thread can throw std::system_error, which is turned into a recorded
      // failure because creation must not throw. Later failures in this block leave the runtime in
      // place, so an unavailable encoder may still own one and also has to go through
      // destroy_alac_lane_encoder.
      e.oracle = create_apple_oracle_runtime(e.codec);
    } catch (const std::system_error& error) {
      return fail(e, std::string("Mode3 oracle runtime worker could not start: ") + error.what());
    }
    std::string cookie_problem;
    const int32_t rc = open_lane_reference(e, cookie_problem);
    // The text, not the number, tells the two failures apart, since the codec could itself return
    // 1. Only the codec failure still holds an encoder object, hence the reset here.
    if (rc != 0 && cookie_problem.empty()) {
      e.reference_encoder.reset();
      return fail(e, "Mode3 requires live Native Apple fallback, but ALACEncoder::InitializeEncoder failed: " +
                         std::to_string(rc));
    }
    if (rc != 0) return fail(e, "Mode3 native fallback magic-cookie contract failed: " + cookie_problem);
  }
  Alac352RuntimeFlags flags;
  (void)alac352_runtime_flags(&flags);
  e.available = true;
  // Routes encode_alac_lane_packets to the own path; native lanes leave it false even when they
  // are available.
  e.own_ready = true;
  e.backend = "qoOWN_ALAC352_ENCODER_wip00008J GUI-lane-authority " + shape_fields(e, kAlacConfigBytes) +
              " gui_authority=true env_override_applied=false rule=zeVAdez_gui_dropdown_lane_authority"
              " own_alac352_ready=false predictor_rice_connected=true compressed_send_requires_oracle=true"
              " compressed_send_enabled=" + bool_text(flags.compressed_send_enabled != 0) +
              " internal_oracle_allowed=false external_oracle_available=false apple_oracle_runtime_shadow=" +
              bool_text(e.oracle != nullptr) + " packet_decision_log=true";
}

void create_native_lane(AlacLaneEncoder& e) {
  if (!is_alac352_shape(e)) {
    return fail(e, "native Apple ALAC C3A strict path only supports 44.1kHz stereo 352-frame PCM16 blocks",
                "native Apple ALAC C3A unavailable unsupported_format");
  }
  std::string cookie_problem;
  const int32_t rc = open_lane_reference(e, cookie_problem);
  if (rc != 0 && cookie_problem.empty()) {
    return fail(e, "ALACEncoder::InitializeEncoder failed: " + std::to_string(rc) +
                       "; GUI native-only/reference lanes fail closed; no FFmpeg fallback");
  }
  if (cookie_problem == "empty_cookie") {
    return fail(e,
                "native Apple ALAC C3A exact magic-cookie gate failed: ALACEncoder::GetMagicCookie returned empty; "
                "synthetic cookie fallback disabled");
  }
  if (rc != 0) return fail(e, "native Apple ALAC C3A exact magic-cookie contract failed: " + cookie_problem);
  e.available = true;
  e.backend = "native Apple open-source ALAC " + shape_fields(e, e.magic_cookie.size()) +
              " gui_authority=true env_override_applied=false rule=zeVAdez_Tarn_AlacEncoder_352_magic_cookie_parity";
}

}  // namespace

std::unique_ptr<AlacLaneEncoder> create_alac_lane_encoder(uint32_t sample_rate, uint32_t channels,
                                                          uint32_t frames_per_packet, bool force_own, int64_t lane,
                                                          const AlacReferenceCodec& codec) {
  auto e = std::make_unique<AlacLaneEncoder>();
  e->sample_rate = sample_rate == 0 ? 44100 : sample_rate;
  // Capped before narrowing to 8 bits: 258 channels would otherwise wrap to 2 and pass the stereo
  // check, whereas 255 is refused.
  e->channels = static_cast<uint8_t>(channels == 0 ? 2 : (channels > 255 ? 255 : channels));
  e->frames_per_packet = frames_per_packet == 0 ? kAlac352Frames : frames_per_packet;
  // Must be set before either setup function runs, because they open the reference encoder and the
  // oracle with it.
  e->codec = codec;
  const uint32_t clamped = clamp_alac_lane_with_force_own(lane, force_own);
  e->mode = static_cast<AlacLaneMode>(clamped);
  e->own_alac352 = is_own_alac352_lane_mode(clamped);
  if (e->own_alac352) {
    create_own_lane(*e);
  } else {
    create_native_lane(*e);
  }
  return e;
}

uint64_t alac_lane_max_packet_bytes(const AlacLaneEncoder& encoder) {
  AlacSpecificConfig stated;
  const bool cookie = alac_config_read(encoder.magic_cookie.data(), encoder.magic_cookie.size(), stated).found;
  // Own lanes without a reference encoder have no cookie and get the escape size. A cookie can
  // only raise the bound, so a stated 0 changes nothing.
  return std::max<uint64_t>(kAlac352EscapeBytes, cookie ? stated.max_frame_bytes : 0);
}

void destroy_alac_lane_encoder(std::unique_ptr<AlacLaneEncoder>& encoder) {
  // The pointer is null after the first call, so a second call does nothing.
  if (!encoder) return;
  if (encoder->oracle) (void)stop_apple_oracle_runtime(*encoder->oracle);
  encoder->oracle.reset();
  encoder->reference_encoder.reset();
  encoder.reset();
}

int32_t block_peak(const int16_t* samples, size_t count) {
  int32_t peak = 0;
  for (size_t i = 0; samples != nullptr && i < count; ++i) {
    // The magnitude is held in 32 bits because 32768 does not fit an int16_t.
    const int32_t magnitude = samples[i] < 0 ? -int32_t{samples[i]} : int32_t{samples[i]};
    if (magnitude > peak) peak = magnitude;
  }
  return peak;
}

double block_rms(const int16_t* samples, size_t count) {
  if (samples == nullptr || count == 0) return 0.0;
  double sum = 0.0;
  // Summed in double because two full-scale squares already reach 2^31. For the samples 3 and 4
  // the sum is 25, the mean 12.5 and the result about 3.54.
  for (size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / static_cast<double>(count));
}
