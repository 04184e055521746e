/*
 * Decodes a whole file up front, so the caller learns before any session exists whether it gives
 * audio, and how much. The samples pass through level measurement and a fingerprint and are then
 * moved, not copied, into the shared buffer of the result. An empty buffer pointer marks both a
 * cancelled and a fruitless decode; the cancelled flag tells them apart.
 */
#include "sources/file_predecode.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/text.h"
#include "net/safe_text.h"
#include "sources/log_text.h"
#include "sources/whole_file_decode.h"

namespace {

std::string six_decimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

void measure_levels(PredecodedAudioFile& result, const std::vector<int16_t>& samples) {
  double sum_squares = 0.0;
  double peak = 0.0;
  for (const int16_t s : samples) {
    // Dividing by 32768 maps -32768 to exactly 1.0 in magnitude, while 32767 stays just below it.
    const double x = s / 32768.0;
    sum_squares += x * x;
    peak = std::max(peak, std::fabs(x));
  }
  // Needs at least one sample, or this divides zero by zero; the caller returns early on an empty
  // decode.
  result.source_rms_full = std::sqrt(sum_squares / static_cast<double>(samples.size()));
  result.source_peak_full = peak;
}

// FNV-1a 64 over the little-endian bytes of the first 8192 samples, from this
// program's own offset value.
uint64_t pcm_prefix_fingerprint(const std::vector<int16_t>& samples) {
  uint64_t hash = 0x14650fb0739d0383ULL;
  const size_t count = std::min<size_t>(samples.size(), 8192);
  for (size_t i = 0; i < count; ++i) {
    const auto value = static_cast<uint16_t>(samples[i]);
    // Low byte first by arithmetic, so the hash does not depend on the machine's byte order.
    for (const uint8_t byte : {static_cast<uint8_t>(value & 0xff), static_cast<uint8_t>(value >> 8)}) {
      hash = (hash ^ byte) * 0x100000001b3ULL;
    }
  }
  return hash;
}

}  // namespace

PredecodedAudioFile predecode_audio_file_before_setup(const std::string& path, uint64_t resume_frame,
                                                      const std::atomic<bool>* cancel) {
  log_line("duVUrav WIN015_FILE_PREDECODE_BEFORE_SETUP_RECORD_BEGIN: reason=avoid_post_RECORD_silence_window "
           "first_RTP_must_be_ready_before_receiver_render_timeout path=" +
           escape_control_bytes(path) + " resume_frame=" + std::to_string(resume_frame));
  PredecodedAudioFile result;
  std::string messages;
  const auto begin = std::chrono::steady_clock::now();
  PreflightDecode decoded = audio_preflight_decode(path, messages, cancel);
  result.decode_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count());
  log_appended_text(messages);
  // Tested before the plain empty case, so a stop is not logged as an abort. A cancel that comes
  // after samples were delivered is ignored here.
  if (decoded.samples.empty() && cancel != nullptr && cancel->load()) {
    result.cancelled = true;
    return result;
  }
  if (decoded.samples.empty()) {
    log_line("duVUrav WIN015_FILE_PREDECODE_BEFORE_SETUP_RECORD_ABORT: decoded_pcm_empty=true "
             "action=abort_before_HKP_SETUP_RECORD no_silent_receiver_session=true");
    return result;
  }
  // Drops an unpaired last sample so that the buffer holds whole stereo frames: 2001 samples
  // become 2000, or 1000 frames.
  if (decoded.samples.size() % 2 != 0) decoded.samples.pop_back();
  // Taken now because the vector is moved away before the log line needs the count.
  const size_t sample_count = decoded.samples.size();
  result.frames = sample_count / 2;
  measure_levels(result, decoded.samples);
  result.pcm_prefix_fnv64 = pcm_prefix_fingerprint(decoded.samples);
  result.pcm = std::make_shared<std::vector<int16_t>>(std::move(decoded.samples));
  // Duration is whole milliseconds, rounded down: 441000 frames give 10000.
  log_line("duVUrav WIN015_FILE_PREDECODE_BEFORE_SETUP_RECORD_READY: frames=" + std::to_string(result.frames) +
           " samples=" + std::to_string(sample_count) + " duration_ms=" + std::to_string(result.frames * 1000 / 44100) +
           " decode_ms=" + std::to_string(result.decode_ms) + " source_rms_full=" +
           six_decimals(result.source_rms_full) + " source_peak_full=" + six_decimals(result.source_peak_full) +
           " pcm_prefix_fnv64=" + hex64_text(result.pcm_prefix_fnv64) +
           " action=connect_and_SETUP_RECORD_only_after_first_audio_packet_material_is_ready");
  return result;
}
