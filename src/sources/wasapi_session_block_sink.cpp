/*
 * Passes each captured block on to the session. A new source generation is armed first, so the
 * stream is reset before the reservoir receives samples from the new device; the source machine
 * then gets the block's frame count and level.
 */
#include "sources/wasapi_session_block_sink.h"

#include <algorithm>
#include <cmath>

double block_rms_level(const std::vector<int16_t>& samples) {
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  for (const int16_t sample : samples) sum += static_cast<double>(sample) * sample;
  // A block whose samples are all 16384 gives 0.5.
  return std::sqrt(sum / static_cast<double>(std::max<size_t>(samples.size(), 1))) / 32768.0;
}

bool on_wasapi_loopback_block(WasapiSessionBlockSink& sink, std::vector<int16_t>& samples, uint32_t, uint16_t,
                              const qom::WasapiLoopbackBlockInfo& info) {
  if (info.source_generation != sink.last_armed_generation || info.source_epoch_first_block) {
    sink.last_armed_generation = info.source_generation;
    if (sink.reset_source_epoch) {
      sink.reset_source_epoch(info.source_generation, info.device_generation, kSourceEpochResetReason);
    }
    if (sink.log) {
      sink.log("duVUrav WASAPI_SOURCE_GENERATION_ARMED: source_generation=" + std::to_string(info.source_generation) +
               " source_epoch_first_block=" + (info.source_epoch_first_block ? "true" : "false") +
               " legacy_reservoir_path=true h11o_epoch_reset=true airplay_transport_preserved=true");
    }
  }
  // A time taken from the local clock is not passed on; 0 goes in its place.
  submit_captured_pcm_to_reservoir(sink.reservoir, samples,
                                   info.timestamp_from_qpc ? static_cast<int64_t>(info.timestamp_us) : 0);
  std::string machine_lines;
  auto_update_wasapi_source(sink.machine, samples.size() / 2, block_rms_level(samples), machine_lines);
  if (!machine_lines.empty() && sink.log) sink.log(machine_lines);
  // The block has already been submitted by now; false only makes the capture loop stop.
  return !sink.session_stop.load();
}
