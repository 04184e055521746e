#include "sources/whole_file_decode.h"

#include <bit>
#include <cstring>

#include "core/env.h"
#include "core/text.h"
#include "platform/child_output_pipe.h"
#include "platform/media_reader.h"
#include "sources/audio_file_check.h"
#include "sources/declared_audio.h"
#include "sources/ffmpeg_pcm_command.h"
#include "sources/file_block_reader.h"
#include "sources/wav_format_header.h"
#include "sources/wav_pcm16_reader.h"

static_assert(std::endian::native == std::endian::little, "s16le bytes are read straight into int16 samples");

namespace {

constexpr uint64_t kBytesPerFrame = 4;
// How long a cancelled decode may still wait on a silent child.
constexpr int kCancelSliceMs = 20;
constexpr const char* kInstallHint = ". For MP3/FLAC/AAC/M4A/OGG, install ffmpeg.exe and put it on PATH.";

std::string too_long_line(uint64_t max_frames) {
  return "Audio preflight refused: the decoded file exceeds " + std::string(kWholeFileMaxFramesSetting) + "=" +
         std::to_string(max_frames) + " frames; it is not held in memory whole.\n";
}

// Reads the child's output straight into the sample array (s16le is the
// host's order), growing it piece by piece, so the raw bytes are never held twice.
enum class ReadEnd { Complete, TooLong, Cancelled };

ReadEnd read_all_output(ChildOutputPipe& child, uint64_t max_bytes, std::vector<int16_t>& samples,
                        uint64_t& byte_count, const std::atomic<bool>* cancel) {
  std::vector<uint8_t> piece(kPipeReadBytes);
  for (;;) {
    // A child that writes nothing for a long time (a file whose headers take
    // it minutes to walk) must not hold a cancelled decode: wait in slices.
    while (cancel != nullptr && !wait_child_output(child, kCancelSliceMs)) {
      if (cancel->load()) return ReadEnd::Cancelled;
    }
    if (cancel != nullptr && cancel->load()) return ReadEnd::Cancelled;
    const long n = read_child_output(child, piece.data(), piece.size());
    if (n <= 0) return ReadEnd::Complete;
    if (byte_count + static_cast<uint64_t>(n) > max_bytes) return ReadEnd::TooLong;
    samples.resize(static_cast<size_t>((byte_count + static_cast<uint64_t>(n) + 1) / 2));
    std::memcpy(reinterpret_cast<uint8_t*>(samples.data()) + byte_count, piece.data(), static_cast<size_t>(n));
    byte_count += static_cast<uint64_t>(n);
  }
}

// Reads a PCM16 WAV whole within the whole-file bound. A file past the bound
// sets too_long, with its line; any other failure is left in the result's
// error for the caller to report or pass over.
WavPcm16Data read_bounded_wav(const std::string& path, uint64_t max_frames, bool& too_long, std::string& log_text) {
  // A PCM16 file's size bounds its stereo output from above, whatever its layout.
  const uint64_t max_file_bytes = max_frames * kBytesPerFrame + 1048576;
  WavPcm16Data wav;
  if (audio_file_size_bytes(path) > max_file_bytes) {
    too_long = true;
    log_text += too_long_line(max_frames);
    wav.error = "too long";
    return wav;
  }
  wav = read_wav_pcm16_file(path, max_file_bytes);
  const uint64_t frames = wav.channels == 0 ? 0 : wav.samples.size() / wav.channels;
  if (wav.error.empty() && wav.sample_rate != 0 && frames * 44100 / wav.sample_rate > max_frames) {
    too_long = true;
    log_text += too_long_line(max_frames);
    wav.error = "too long";
    wav.samples = {};
  }
  return wav;
}

// A WAV that already holds 44.1 kHz stereo PCM16 is the output as it stands:
// read directly, it spares the start of a decoder program, the largest part of
// a file session's wait before its first block. Nothing, and no line, when
// the file is anything else or cannot be read so; the decoders then take it.
bool read_output_format_wav(const std::string& path, uint64_t max_frames, PreflightDecode& result,
                            std::string& log_text, const std::atomic<bool>* cancel) {
  const WavFormatHeader header = read_wav_format_header(path, cancel);
  if (header.format_tag != 1 || header.bits_per_sample != 16 || header.channels != 2 || header.sample_rate != 44100) {
    return false;
  }
  WavPcm16Data wav = read_bounded_wav(path, max_frames, result.too_long, log_text);
  if (result.too_long) return true;
  if (!wav.error.empty() || wav.channels != 2 || wav.sample_rate != 44100 || wav.samples.empty()) return false;
  result.samples = std::move(wav.samples);
  result.samples.resize(result.samples.size() / 2 * 2);  // whole frames only
  log_text += "Read 44.1 kHz stereo PCM16 WAV directly: frames=" + std::to_string(result.samples.size() / 2) + "\n";
  return true;
}

std::vector<int16_t> wav_fallback(const std::string& path, uint64_t max_frames, bool& too_long, std::string& log_text) {
  WavPcm16Data wav = read_bounded_wav(path, max_frames, too_long, log_text);
  if (too_long) return {};
  if (!wav.error.empty()) {
    log_text += "WAV PCM16 fallback could not decode file: " + wav.error + kInstallHint + "\n";
    return {};
  }
  if (wav.channels == 2 && wav.sample_rate == 44100) {
    log_text += "Decoded WAV PCM16 helper to 44.1 kHz stereo PCM16.\n";
    return std::move(wav.samples);
  }
  std::vector<int16_t> converted;
  if (wav.channels == 1) {
    // A mono file plays on both sides at its own level; only its rate may still need converting.
    std::vector<int16_t> stereo(wav.samples.size() * 2);
    for (size_t i = 0; i < wav.samples.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = wav.samples[i];
    converted = wav.sample_rate == 44100 ? std::move(stereo) : convert_pcm16_to_output_format(stereo, wav.sample_rate, 2);
  } else {
    converted = convert_pcm16_to_output_format(wav.samples, wav.sample_rate, wav.channels);
  }
  if (converted.empty()) {
    log_text += "WAV PCM16 fallback could not decode file: cannot convert " + std::to_string(wav.channels) +
                " channels at " + std::to_string(wav.sample_rate) + " Hz" + kInstallHint + "\n";
    return {};
  }
  log_text += "Decoded WAV PCM16 helper and converted it from " + std::to_string(wav.sample_rate) + " Hz " +
              std::to_string(wav.channels) + "-channel to 44.1 kHz stereo PCM16, so it plays at its own speed.\n";
  return converted;
}

}  // namespace

uint64_t whole_file_decode_max_frames() {
  return env_u64(kWholeFileMaxFramesSetting, kWholeFileMaxFramesDefault, 44100, UINT64_C(1) << 40);
}

FfmpegDecodeResult ffmpeg_decode_to_pcm16(const std::string& path, uint64_t max_frames, std::vector<int16_t>& samples,
                                          std::string& log_text, const std::atomic<bool>* cancel) {
  std::string reason;
  if (!validate_audio_file_path(path, reason)) {
    log_text += "FFmpeg decode refused: " + reason + "\n";
    return FfmpegDecodeResult::Failed;
  }
  ChildOutputPipe child;
  const uint32_t channels = declared_channels(path, cancel);
  if (!start_child_output_pipe(ffmpeg_pcm_command(path, 0, channels), child)) {
    log_text += "FFmpeg decode unavailable: ffmpeg executable not found or pipe could not open.\n";
    return FfmpegDecodeResult::Unavailable;
  }
  samples.clear();
  uint64_t byte_count = 0;
  const ReadEnd end = read_all_output(child, max_frames * kBytesPerFrame, samples, byte_count, cancel);
  if (end != ReadEnd::Complete) {
    abandon_child_output_pipe(child);
    samples = {};
    if (end == ReadEnd::Cancelled) return FfmpegDecodeResult::Cancelled;
    log_text += too_long_line(max_frames);
    return FfmpegDecodeResult::TooLong;
  }
  const int status = finish_child_output_pipe(child);
  if (status != 0 || byte_count < 4) {
    samples = {};
    log_text +=
        "FFmpeg decode failed or returned no PCM. Check that ffmpeg.exe is on PATH and that the file is decodable.\n";
    return FfmpegDecodeResult::Failed;
  }
  samples.resize(static_cast<size_t>(byte_count / 2));
  log_text += "Decoded audio with FFmpeg to 44.1 kHz stereo PCM16: frames=" + std::to_string(samples.size() / 2) + "\n";
  return FfmpegDecodeResult::Decoded;
}

PreflightDecode audio_preflight_decode(const std::string& path, std::string& log_text,
                                       const std::atomic<bool>* cancel) {
  PreflightDecode result;
  std::string reason;
  if (!validate_audio_file_path(path, reason)) {
    log_text += "Audio preflight failed: " + reason + "\n";
    return result;
  }
  const uint64_t max_frames = whole_file_decode_max_frames();
  if (read_output_format_wav(path, max_frames, result, log_text, cancel)) return result;
  if (cancel != nullptr && cancel->load()) return result;
  const FfmpegDecodeResult decoded = ffmpeg_decode_to_pcm16(path, max_frames, result.samples, log_text, cancel);
  if (decoded == FfmpegDecodeResult::Decoded || decoded == FfmpegDecodeResult::Cancelled) return result;
  if (decoded == FfmpegDecodeResult::TooLong) {
    result.too_long = true;
    return result;
  }
  result.samples = wav_fallback(path, max_frames, result.too_long, log_text);
  return result;
}
