/*
 * Compares a magic cookie with the stream it should describe, hands a packet to the reference
 * decoder for comparison with its PCM, and obtains a cookie from a temporary encoder. The cookie
 * maker goes through set-up, cookie read, size, emptiness and contract in that order, and a
 * failing step writes its own reason and returns an empty vector. Its last step is the same
 * contract check that callers can run on a cookie of their own.
 */
#include "alac/alac_native_gate.h"

#include "alac/codec/alac_config.h"

namespace {

uint32_t or_default(uint32_t value, uint32_t fallback) { return value == 0 ? fallback : value; }

std::string field(const char* key, uint32_t value) { return std::string(" ") + key + "=" + std::to_string(value); }

}  // namespace

bool check_exact_cookie_contract(const std::vector<uint8_t>& cookie, uint32_t frames_per_packet, uint32_t sample_rate,
                                 uint32_t channels, std::string* text) {
  // The length is settled first because the status of the parse below is discarded.
  if (cookie.size() != kAlacConfigBytes) {
    if (text != nullptr) *text = "cookie_size_not_exact_24_for_stereo_" + std::to_string(cookie.size());
    return false;
  }
  AlacSpecificConfig c;
  (void)alac_config_read(cookie.data(), cookie.size(), c);
  const bool ok = c.frame_length == or_default(frames_per_packet, 352) && c.compatible_version == 0 &&
                  c.bit_depth == 16 && c.pb == 40 && c.mb == 10 && c.kb == 14 &&
                  c.num_channels == or_default(channels, 2) && c.max_run == 255 &&
                  c.sample_rate == or_default(sample_rate, 44100);
  if (text != nullptr) {
    std::string t = ok ? "exact_encoder_vended_cookie_contract_ok" : "cookie_contract_mismatch";
    t += field("frameLength", c.frame_length);
    // An accepted cookie has version 0, so the number is printed only on a mismatch, where it may
    // be the cause.
    if (!ok) t += field("compatibleVersion", c.compatible_version);
    t += field("bitDepth", c.bit_depth) + field("pb", c.pb) + field("mb", c.mb) + field("kb", c.kb);
    t += field("channels", c.num_channels) + field("maxRun", c.max_run) + field("sampleRate", c.sample_rate);
    *text = std::move(t);
  }
  return ok;
}

bool passes_reference_decode_gate(const std::vector<uint8_t>& cookie, const uint8_t* packet, size_t packet_length,
                                  const int16_t* pcm, uint32_t frames, const char*, uint64_t,
                                  AlacReferenceDecodeReport* report) {
  // The gate's proof line would go to the hot-path trace sink, which drops it;
  // what stays visible is the verdict and the report.
  return reference_decode_packet(cookie.empty() ? nullptr : cookie.data(), cookie.size(), packet, packet_length, pcm,
                                 frames, report);
}

std::vector<uint8_t> make_native_alac_cookie(uint32_t frames_per_packet, uint32_t sample_rate, uint32_t channels,
                                             std::string* reason, const AlacReferenceCodec& codec) {
  // The defaults go in before set-up so that the encoder and the later check work from the same
  // numbers: arguments 0, 0, 0 open a stereo encoder at 44100 Hz with 352 frames.
  frames_per_packet = or_default(frames_per_packet, 352);
  sample_rate = or_default(sample_rate, 44100);
  channels = or_default(channels, 2);
  std::string local;
  std::string& why = reason != nullptr ? *reason : local;
  AlacEncoder encoder;
  const int32_t rc =
      open_reference_encoder(codec, encoder, alac_lane_output_format(sample_rate, channels, frames_per_packet));
  if (rc != 0) {
    why = "InitializeEncoder_failed_rc_" + std::to_string(rc);
    return {};
  }
  ReferenceCookie cookie = read_reference_cookie(codec, encoder, channels);
  // read_reference_cookie also returns no bytes for a size of 0 or above 4096. With those cases
  // gone here, empty bytes below mean that the fetch failed or wrote a length of 0.
  if (cookie.reported_size < 1 || cookie.reported_size > kMaxReferenceCookieBytes) {
    why = "invalid_magic_cookie_size_" + std::to_string(cookie.reported_size);
    return {};
  }
  if (cookie.bytes.empty()) {
    why = "GetMagicCookie_returned_empty";
    return {};
  }
  std::string contract;
  if (!check_exact_cookie_contract(cookie.bytes, frames_per_packet, sample_rate, channels, &contract)) {
    why = contract;
    return {};
  }
  why = "encoder_vended_magic_cookie;" + contract;
  return std::move(cookie.bytes);
}
