#include "sources/declared_audio.h"

#include "platform/media_reader.h"
#include "sources/audio_file_check.h"
#include "sources/mp4_movie_duration.h"
#include "sources/wav_format_header.h"

namespace {

constexpr uint64_t kHnsPerSecond = 10000000;

// hns * 44100 / 10^7 without overflow for any 64-bit duration.
uint64_t output_frames_of(uint64_t duration_hns) {
  return duration_hns / kHnsPerSecond * kMediaOutputSampleRate +
         duration_hns % kHnsPerSecond * kMediaOutputSampleRate / kHnsPerSecond;
}

bool readable(const std::string& path) {
  std::string reason;
  return validate_audio_file_path(path, reason);
}

}  // namespace

// A RIFF/WAVE or RF64 file is never handed to the probe, whatever its chunk
// walk found: the library walks a flood of empty chunks a few microseconds
// each, minutes for a large file, where the walk here reads them by the block.
uint64_t declared_output_frames(const std::string& path, const std::atomic<bool>* cancel) {
  if (!readable(path)) return 0;
  const WavFormatHeader wav = read_wav_format_header(path, cancel, WavReach::WholeFile);
  if (wav.is_wave) {
    if (!wav.has_data || wav.block_align == 0 || wav.sample_rate == 0) return 0;
    return wav.data_bytes / wav.block_align * kMediaOutputSampleRate / wav.sample_rate;
  }
  const Mp4MovieDuration mp4 = read_mp4_movie_duration(path);
  if (mp4.is_mp4) return output_frames_of(mp4.duration_hns);
  return output_frames_of(probe_media_file(path, cancel).duration_hns);
}

uint32_t declared_channels(const std::string& path, const std::atomic<bool>* cancel) {
  if (!readable(path)) return 0;
  const WavFormatHeader wav = read_wav_format_header(path, cancel, WavReach::WholeFile);
  if (wav.is_wave) return wav.channels;
  return probe_media_file(path, cancel).channels;
}
