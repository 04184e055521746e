/*
 * Works out the cookie, frame count and report line that describe a lane. The lane number is
 * clamped first, and the clamped value alone picks one of two branches. The native branch asks the
 * given codec for its cookie and can end up with none; the own branch builds a cookie locally and
 * does not use the codec at all. Both fill the same result, and the presence flag is derived from
 * the cookie bytes at the end.
 */
#include "alac/alac_lane_cookie_probe.h"

#include "alac/alac352_cookie.h"
#include "alac/alac352_hybrid.h"
#include "alac/alac_native_gate.h"
#include "alac/lane_mode.h"
#include "core/text.h"

AlacLaneCookieProbe probe_alac_lane_cookie(uint32_t sample_rate, uint32_t channels, uint32_t frames_per_packet,
                                           bool force_own, int64_t lane, const AlacReferenceCodec& codec) {
  sample_rate = sample_rate == 0 ? 44100 : sample_rate;
  channels = channels == 0 ? 2 : channels;
  frames_per_packet = frames_per_packet == 0 ? 352 : frames_per_packet;
  const uint32_t clamped = clamp_alac_lane_with_force_own(lane, force_own);
  const std::string shape = " sample_rate=" + std::to_string(sample_rate) + " channels=" + std::to_string(channels);
  AlacLaneCookieProbe probe;
  if (!is_own_alac352_lane_mode(clamped)) {
    std::string reason;
    // Native lanes echo the requested count, so a request for 4096 frames is also reported as 4096
    // selected.
    probe.frames_per_packet = frames_per_packet;
    // Must run before the report is built, because it also receives the reason text quoted there.
    // An empty cookie shows up as asc_len=0 and asc_present=false.
    probe.magic_cookie = make_native_alac_cookie(frames_per_packet, sample_rate, channels, &reason, codec);
    const std::string frames = std::to_string(frames_per_packet);
    probe.report = "native Apple open-source ALAC probe requested_frames_per_packet=" + frames +
                   " selected_frames_per_packet=" + frames + shape +
                   " asc_len=" + std::to_string(probe.magic_cookie.size()) +
                   " asc_present=" + bool_text(!probe.magic_cookie.empty()) +
                   " magic_cookie_source=Apple_ALACEncoder_GetMagicCookie magic_cookie_reason=" + reason +
                   " synthetic_cookie_fallback=false lane_mode=" + alac_lane_mode_policy_name(clamped) +
                   " gui_authority=true env_override_applied=false rule=zeVAdez_C3A_exact_encoder_vended_magic_cookie";
  } else {
    // Own lanes do not follow the request: asking for 4096 gives requested 4096 and selected 352
    // in the report.
    probe.frames_per_packet = 352;
    // Sized before the write, since the writer gets only a bare pointer and cannot grow the
    // vector.
    probe.magic_cookie.resize(24);
    (void)write_alac352_cookie(probe.magic_cookie.data());
    Alac352RuntimeFlags flags;
    (void)alac352_runtime_flags(&flags);
    probe.report = "qoOWN_ALAC352_ENCODER_wip00008E Apple-parity mirror AG0 diagnostic probe "
                   "requested_frames_per_packet=" + std::to_string(frames_per_packet) +
                   " selected_frames_per_packet=352" + shape + " asc_len=24 asc_present=true lane_mode=" +
                   alac_lane_mode_policy_name(clamped) +
                   " gui_authority=true env_override_applied=false rule=zeVAdez_gui_dropdown_lane_authority"
                   " own_alac352_ready=false predictor_rice_connected=true compressed_send_requires_oracle=" +
                   bool_text(flags.compressed_send_requires_oracle != 0) +
                   " compressed_send_enabled=" + bool_text(flags.compressed_send_enabled != 0) +
                   " internal_oracle_allowed=false external_oracle_available=false packet_decision_log=true";
  }
  probe.cookie_present = !probe.magic_cookie.empty();
  return probe;
}
