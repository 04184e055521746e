#include "sources/declared_audio.h"

#include "platform/media_reader.h"
#include "sources/audio_file_check.h"
#include "sources/mp4_movie_duration.h"
#include "sources/wav_format_header.h"

namespace {

constexpr uint64_t kHnsPerSecond = 10000000;

// count * 44100 / per_second in 128 bits: no 64-bit count wraps it; the
// most a 64-bit result holds for what lies beyond.
uint64_t output_frames_of(uint64_t count, uint64_t per_second) {
  const unsigned __int128 frames = static_cast<unsigned __int128>(count) * kMediaOutputSampleRate / per_second;
  return frames > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(frames);
}

bool readable(const std::string& path) {
  std::string reason;
  return validate_audio_file_path(path, reason);
}

}  // namespace

// A RIFF/WAVE or RF64 file is never handed to the probe, whatever its chunk
// walk found: the library walks a flood of empty chunks a few microseconds
// each, minutes for a large file, where the walk here reads them by the block.
DeclaredFrames declared_output_frames(const std::string& path, const std::atomic<bool>* cancel) {
  if (!readable(path)) return {};
  const WavFormatHeader wav = read_wav_format_header(path, cancel, WavReach::WholeFile);
  if (wav.is_wave) {
    // A data size of 0 is what a writer that could not seek back leaves (a
    // file written to a pipe): the audio runs to the end of the file.
    if (!wav.has_data || wav.data_bytes == 0 || wav.block_align == 0 || wav.sample_rate == 0) {
      return {true, std::nullopt};
    }
    return {true, output_frames_of(wav.data_bytes / wav.block_align, wav.sample_rate)};
  }
  const Mp4MovieDuration mp4 = read_mp4_movie_duration(path, cancel);
  if (mp4.is_mp4) {
    if (!mp4.duration_known) return {true, std::nullopt};
    return {true, output_frames_of(mp4.duration_hns, kHnsPerSecond)};
  }
  const MediaProbe probe = probe_media_file(path, cancel);
  if (!probe.opened) return {};
  if (probe.duration_hns == 0) return {true, std::nullopt};
  return {true, output_frames_of(probe.duration_hns, kHnsPerSecond)};
}

uint32_t declared_channels(const std::string& path, const std::atomic<bool>* cancel) {
  if (!readable(path)) return 0;
  const WavFormatHeader wav = read_wav_format_header(path, cancel, WavReach::WholeFile);
  if (wav.is_wave) return wav.channels;
  return probe_media_file(path, cancel).channels;
}
