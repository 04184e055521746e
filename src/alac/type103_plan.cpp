/*
 * Turns a latency profile into the numbers of a buffered stream, writes those numbers into a
 * stream contract, and separately asks a short-lived reference encoder for its cookie. The probe
 * fills in default arguments, runs the mirror's steps in a fixed order, stops at the first one
 * that fails, and copies the outcome into a plain result before the encoder is freed. Plan and
 * probe share no state, so neither has to run before the other. The cookie check is used inside
 * the probe and can also be called on its own.
 */
#include "alac/type103_plan.h"

#include <memory>

#include "alac/alac352_cookie.h"
#include "core/text.h"

namespace {

// Latencies, preroll and source burst are counted in frames, and rate_x1000 in thousandths, so
// 3000 means 3.0 times.
struct PlanRow {
  uint32_t latency_min, latency_max, preroll, source_burst, bridge_blocks, rate_x1000;
};

// The row number is the profile index. At 44100 Hz, row 0 means 2 s minimum latency (88200), 120 s
// maximum (5292000) and 8 s preroll (352800). In each row source_burst equals bridge_blocks times
// 352, for example 16 * 352 = 5632, so change the two together.
constexpr PlanRow kPlanRows[] = {
    {88200, 5292000, 352800, 5632, 16, 3000},
    {176400, 7938000, 529200, 8448, 24, 4000},
    {352800, 10584000, 705600, 11264, 32, 5000},
};

constexpr const char* kFixedFmtp = "352 0 16 40 10 14 2 255 1412 1411200 44100";
constexpr const char* kMirrorShapeError =
    "T103 native Apple/open-ALAC mirror supports only 44.1kHz stereo 352-frame PCM16 blocks";

// The probe's temporary reference encoder.
struct NativeAlacMirror {
  uint32_t sample_rate = 44100;
  uint32_t channels = 2;
  uint32_t frames_per_packet = 352;
  bool ready = false;
  std::vector<uint8_t> magic_cookie;
  std::vector<uint8_t> output_buffer;
  // Doubles as a status text: it describes the encoder after success and holds the error after a
  // failure.
  std::string backend = "native Apple/open-ALAC unavailable";
  std::string last_error;
  std::unique_ptr<AlacEncoder> encoder;
};

// Puts one text into last_error, backend and reason, so a failed probe names the same cause
// wherever the caller looks. It returns false so that a failing step can end with a single return,
// and ready keeps its false.
bool mirror_failed(NativeAlacMirror& m, std::string error, std::string& reason) {
  m.last_error = std::move(error);
  m.backend = m.last_error;
  reason = m.last_error;
  return false;
}

bool open_native_alac_mirror(NativeAlacMirror& m, const AlacReferenceCodec& codec, uint32_t rate, uint32_t channels,
                             uint32_t frames, std::string& reason) {
  // Starting from a fresh value drops an earlier encoder, cookie and error, so nothing old can
  // pass for a result of this attempt.
  m = NativeAlacMirror{};
  m.sample_rate = rate == 0 ? 44100 : rate;
  m.channels = channels == 0 ? 2 : channels;
  m.frames_per_packet = frames == 0 ? 352 : frames;
  // Zeros are replaced before this test, so 0, 0, 0 passes as 44100, 2, 352, while a rate of 48000
  // is refused before an encoder is created.
  if (m.sample_rate != 44100 || m.channels != 2 || m.frames_per_packet != 352) {
    return mirror_failed(m, kMirrorShapeError, reason);
  }
  m.encoder = std::make_unique<AlacEncoder>();
  const int32_t rc = open_reference_encoder(codec, *m.encoder,
                                            alac_lane_output_format(m.sample_rate, m.channels, m.frames_per_packet));
  if (rc != 0) return mirror_failed(m, "ALACEncoder::InitializeEncoder failed rc=" + std::to_string(rc), reason);
  // The cookie is read from the encoder just initialised with this format, so this must stay after
  // open_reference_encoder.
  ReferenceCookie cookie = read_reference_cookie(codec, *m.encoder, m.channels);
  if (cookie.reported_size < 1 || cookie.reported_size > kMaxReferenceCookieBytes) {
    return mirror_failed(m, "ALACEncoder::GetMagicCookieSize invalid size=" + std::to_string(cookie.reported_size),
                         reason);
  }
  // A plausible reported size does not prove that bytes arrived, so the copy is tested too. An
  // empty one ends the probe; no made-up cookie takes its place.
  if (cookie.bytes.empty()) {
    return mirror_failed(m, "ALACEncoder::GetMagicCookie returned empty; synthetic cookie fallback disabled", reason);
  }
  m.magic_cookie = std::move(cookie.bytes);
  std::string check;
  // check is filled for either verdict: a mismatch is appended to the error, and a match becomes
  // the success message through reason. The cookie is already stored at this point, so after a
  // mismatch it stays in the mirror; ok, not a non-empty cookie, marks success.
  if (!check_shared_cookie_contract(m.magic_cookie, m.frames_per_packet, m.sample_rate, m.channels, &check)) {
    return mirror_failed(m, "native Apple/open-ALAC exact cookie contract failed: " + check, reason);
  }
  m.output_buffer.assign(kReferencePacketCapacity, 0);
  // Set only after every step has passed.
  m.ready = true;
  m.backend = "qoT103 native Apple/open-ALAC mirror sample_rate=" + std::to_string(m.sample_rate) +
              " channels=" + std::to_string(m.channels) + " frames_per_packet=" + std::to_string(m.frames_per_packet) +
              " asc_len=" + std::to_string(m.magic_cookie.size()) +
              " encoder_contract=SetFrameSize_352_GetMagicCookie_exact"
              " shared_cookie_validator=qoalac352_validate_magic_cookie_contract raop_fmtp=\"" + alac_fmtp_text() +
              "\" oracle_gate=AppleDecoder_before_RTP type103_safe_source=file_media_only";
  reason = check;
  return true;
}

// The leading space lets calls be chained straight after any text without separators.
std::string field(const char* key, uint64_t value) { return std::string(" ") + key + "=" + std::to_string(value); }

}  // namespace

Type103BufferedPlan type103_buffered_plan_for_profile(LatencyProfileId profile) {
  const auto index = static_cast<int32_t>(profile);
  // The signed index catches values on both sides: -1 and 3 both select row 0 instead of reading
  // outside the table.
  const PlanRow& row = kPlanRows[index >= 0 && index <= 2 ? index : 0];
  Type103BufferedPlan plan;
  plan.latency_min_frames = row.latency_min;
  plan.latency_max_frames = row.latency_max;
  plan.accelerated_preroll_frames = row.preroll;
  plan.source_burst_frames = row.source_burst;
  plan.bridge_burst_blocks = row.bridge_blocks;
  plan.burst_rate_x1000 = row.rate_x1000;
  return plan;
}

StreamContract make_type103_stream_plan(StreamContract&& contract, const Type103BufferedPlan& plan) {
  // Contract members not assigned below pass through unchanged.
  StreamContract c = std::move(contract);
  c.sample_rate = plan.sample_rate;
  c.channels = static_cast<uint8_t>(plan.channels);
  c.frames_per_packet = plan.packet_frames;
  c.setup_stream_type = plan.stream_type;
  c.airplay_buffered_audio = true;
  c.t103_preroll_frames = plan.accelerated_preroll_frames;
  // The rate never drops below 1000, which is real time. A plan left at its default of 0 therefore
  // gives 1000, while 3000 stays 3000.
  c.burst_rate_x1000 = plan.burst_rate_x1000 < 1000 ? 1000 : plan.burst_rate_x1000;
  c.latency_min_frames = plan.latency_min_frames;
  c.latency_max_frames = plan.latency_max_frames;
  // These two lines override any lane chosen earlier: the own encoder is off, and lane 0 is the
  // native-only one.
  c.force_own_alac352 = false;
  c.alac_lane_mode = 0;
  c.alac_backend = "type103_native_apple_open_alac_only_fail_closed";
  return c;
}

// Prints the plan's own values. A burst rate below 1000 appears here as it is, although the
// contract made from the same plan holds 1000.
std::string format_type103_buffered_plan(const Type103BufferedPlan& plan) {
  return "qoT103 BUFFERED_PLAN: stream_type=" + std::to_string(plan.stream_type) + " mode=type103_buffered_audio" +
         field("packet_frames", plan.packet_frames) + field("sample_rate", plan.sample_rate) +
         field("channels", plan.channels) + field("latency_min_frames", plan.latency_min_frames) +
         field("latency_max_frames", plan.latency_max_frames) +
         field("accelerated_preroll_frames", plan.accelerated_preroll_frames) +
         field("source_burst_frames", plan.source_burst_frames) +
         field("bridge_burst_blocks", plan.bridge_burst_blocks) + field("burst_rate_x1000", plan.burst_rate_x1000) +
         " allow_wasapi_live_source=" + bool_text(plan.allow_wasapi_live_source) +
         " native_open_alac_reused=true raop_fmtp=\"" + alac_fmtp_text() +
         "\" setup_path=forked_type103 no_jumbo_packets=true no_timestamp_rebase=true";
}

std::string format_type103_hidden_lab_alignment() {
  return "qoT103 HIDDEN_LAB_ALIGNMENT: type96=product_default type103=reverse_engineered_hidden_lab_only "
         "not_official_product_mode=true "
         "apple_public_model=enhanced_buffering_large_speaker_buffer_faster_than_realtime_streaming "
         "packet_quantum_preserved=352";
}

std::string alac_fmtp_text() {
  char text[160];
  // Only a return of 1 counts as a written text; any other value selects the fixed one, so callers
  // get a usable fmtp either way.
  return write_alac352_fmtp(text, sizeof text) == 1 ? std::string(text) : std::string(kFixedFmtp);
}

NativeAlacProbeResult probe_native_alac_encoder(uint32_t sample_rate, uint32_t channels, uint32_t frames_per_packet,
                                                const AlacReferenceCodec& codec) {
  NativeAlacProbeResult result;
  // A zero argument leaves the result's default in place, so the result states the format actually
  // tried, even when the probe fails.
  if (sample_rate != 0) result.sample_rate = sample_rate;
  if (channels != 0) result.channels = channels;
  if (frames_per_packet != 0) result.frames_per_packet = frames_per_packet;
  NativeAlacMirror mirror;
  std::string reason;
  result.ok = open_native_alac_mirror(mirror, codec, result.sample_rate, result.channels, result.frames_per_packet,
                                      reason);
  // Copied rather than referenced, because the mirror and its encoder end with this function.
  result.magic_cookie = mirror.magic_cookie;
  result.backend = mirror.backend;
  result.message = result.ok ? reason : mirror.last_error;
  return result;
}

// Assigning a fresh value also sets ok to false and the format back to 44100, 2, 352.
void destroy_native_alac_probe_result(NativeAlacProbeResult& result) { result = NativeAlacProbeResult{}; }

bool check_shared_cookie_contract(const std::vector<uint8_t>& cookie, uint32_t frames_per_packet,
                                  uint32_t sample_rate, uint32_t channels, std::string* text) {
  sample_rate = sample_rate == 0 ? 44100 : sample_rate;
  channels = channels == 0 ? 2 : channels;
  AlacCookieContract c;
  // An empty cookie is passed as null with length 0, and frames_per_packet goes on unchanged, zero
  // included.
  const bool valid = qoalac352_validate_magic_cookie_contract(cookie.empty() ? nullptr : cookie.data(), cookie.size(),
                                                              frames_per_packet, &c);
  // The validator is given only the frame count, so rate and channels are compared here. A
  // well-formed cookie for 48000 Hz still fails against a 44100 Hz stream.
  const bool ok = valid && c.sampleRate == sample_rate && c.numChannels == channels;
  // The line is written for a mismatch as well, with the values found in the contract, so a log
  // shows which one differs.
  if (text != nullptr) {
    *text = std::string(ok ? "shared_alac352_cookie_contract_ok" : "shared_alac352_cookie_contract_mismatch") +
            field("cookie_len", cookie.size()) + field("config_offset", c.config_offset) +
            field("raw24_or_wrapped", c.raw24_or_wrapped) + field("frameLength", c.frameLength) +
            field("compatibleVersion", c.compatibleVersion) + field("bitDepth", c.bitDepth) + field("pb", c.pb) +
            field("mb", c.mb) + field("kb", c.kb) + field("channels", c.numChannels) + field("maxRun", c.maxRun) +
            field("sampleRate", c.sampleRate) + " validator_message=" + (c.text != nullptr ? c.text : "unknown");
  }
  return ok;
}
