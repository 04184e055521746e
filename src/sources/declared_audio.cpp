#include "sources/declared_audio.h"

#include "platform/media_reader.h"
#include "sources/wav_pcm16_reader.h"

namespace {

constexpr uint64_t kHnsPerSecond = 10000000;

// hns * 44100 / 10^7 without overflow for any 64-bit duration.
uint64_t output_frames_of(uint64_t duration_hns) {
  return duration_hns / kHnsPerSecond * kMediaOutputSampleRate +
         duration_hns % kHnsPerSecond * kMediaOutputSampleRate / kHnsPerSecond;
}

}  // namespace

DeclaredAudio declared_audio(const std::string& path, const std::atomic<bool>* cancel) {
  DeclaredAudio declared;
  const WavFormatHeader wav = read_wav_format_header(path, cancel);
  if (wav.is_wave) {
    // The probe is not asked about a WAV whose headers the bounded walk gave
    // up on: the library walks such a flood of chunks for minutes.
    declared.channels = wav.channels;
    if (wav.has_data && wav.block_align != 0 && wav.sample_rate != 0) {
      declared.output_frames = wav.data_bytes / wav.block_align * kMediaOutputSampleRate / wav.sample_rate;
    }
    return declared;
  }
  const MediaProbe probe = probe_media_file(path, cancel);
  declared.channels = probe.channels;
  declared.output_frames = output_frames_of(probe.duration_hns);
  return declared;
}
