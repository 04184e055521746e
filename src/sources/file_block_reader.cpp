#include "sources/file_block_reader.h"

#include <algorithm>

#include "core/env.h"
#include "core/text.h"
#include "sources/ffmpeg_pcm_command.h"

namespace {

constexpr const char* kMediaOpenFailPrefix = "duVUrav WIP016E_MEDIA_FOUNDATION_SOURCE_READER_OPEN_FAIL: ";

std::string hr_text(uint32_t status) { return "hr=0x" + hex32_text(status); }

void seek_at_open(FileBlockReader& reader, uint64_t start_frame, std::string& log_text) {
  // Product first: exact for every frame a file can hold (below 2^64 / 10^7).
  const uint64_t position = start_frame * 10000000ULL / 44100ULL;
  const uint32_t status = seek_media_reader(*reader.source_reader, position);
  log_text += "duVUrav WIP016E_MEDIA_FOUNDATION_SEEK: start_frame=" + std::to_string(start_frame) +
              " hns=" + std::to_string(position) + " " + hr_text(status) +
              " supported=" + bool_text(status == kMediaStatusOk) + "\n";
}

}  // namespace

FileBlockReader::~FileBlockReader() { close_file_block_reader(*this); }

bool open_file_block_reader(FileBlockReader& reader, const std::string& path, uint64_t start_frame,
                            std::string& log_text) {
  close_file_block_reader(reader);
  reader.path = path;
  reader.start_frame = start_frame;
  if (!env_flag("DUVURAV_WIP016E_FORCE_FFMPEG_PIPE")) {
    std::string media_text;
    const bool opened = open_media_foundation_reader(reader, path, start_frame, media_text);
    log_text += media_text;
    if (opened) {
      reader.backend = kBackendMediaReader;
      return true;
    }
  }
  std::string pipe_text;
  const bool opened = open_ffmpeg_block_pipe(reader, path, start_frame, pipe_text);
  log_text += pipe_text;
  if (opened) reader.backend = kBackendFfmpegPipe;
  return opened;
}

bool open_media_foundation_reader(FileBlockReader& reader, const std::string& path, uint64_t start_frame,
                                  std::string& log_text) {
  MediaOpenOutcome opened = open_media_reader(path);
  if (!opened.reader) {
    log_text += std::string(kMediaOpenFailPrefix) + "stage=" + opened.failed_stage + " " + hr_text(opened.status) +
                " fallback=ffmpeg_pipe\n";
    return false;
  }
  reader.source_reader = std::move(opened.reader);
  if (start_frame != 0) seek_at_open(reader, start_frame, log_text);
  reader.end_of_stream = false;
  reader.uses_media_foundation = true;
  log_text +=
      "duVUrav WIP016E_MEDIA_FOUNDATION_SOURCE_READER_OPEN: decoder=IMFSourceReader output=s16le_44100_stereo "
      "block_pump=true full_file_pcm_vector=false start_frame=" +
      std::to_string(start_frame) + "\n";
  return true;
}

bool open_ffmpeg_block_pipe(FileBlockReader& reader, const std::string& path, uint64_t start_frame,
                            std::string& log_text) {
  if (!start_child_output_pipe(ffmpeg_pcm_command(path, start_frame), reader.pipe)) {
    log_text += "duVUrav WIP016E_FFMPEG_BLOCK_PIPE_OPEN_FAIL: reason=pipe_open_failed ffmpeg_on_path_required=true\n";
    return false;
  }
  reader.end_of_stream = false;
  reader.uses_media_foundation = false;
  log_text +=
      "duVUrav WIP016E_FFMPEG_BLOCK_PIPE_OPEN: decoder=ffmpeg_pipe output=s16le_44100_stereo block_pump=true "
      "full_raw_vector=false full_pcm_vector=false start_frame=" +
      std::to_string(start_frame) + "\n";
  return true;
}

bool read_media_foundation_block(FileBlockReader& reader, std::string& log_text) {
  if (!reader.source_reader) {
    reader.end_of_stream = true;
    return false;
  }
  const MediaReadOutcome outcome = read_media_sample(*reader.source_reader);
  switch (outcome.kind) {
    case MediaReadKind::Failed:
      log_text += "duVUrav WIP016E_MEDIA_FOUNDATION_READ_FAIL: " + hr_text(outcome.status) +
                  " action=end_stream_and_fallback_not_available_midstream\n";
      reader.end_of_stream = true;
      return false;
    case MediaReadKind::EndOfStream:
      reader.end_of_stream = true;
      return false;
    case MediaReadKind::Gap:
      return true;
    case MediaReadKind::Samples:
      append_s16le_bytes(reader, outcome.bytes.data(), outcome.bytes.size());
      return true;
  }
  return true;
}

bool read_ffmpeg_pipe_block(FileBlockReader& reader) {
  uint8_t buffer[kPipeReadBytes];
  const long count = read_child_output(reader.pipe, buffer, sizeof buffer);
  if (count <= 0) {
    reader.end_of_stream = true;
    return false;
  }
  append_s16le_bytes(reader, buffer, static_cast<size_t>(count));
  return true;
}

void append_s16le_bytes(FileBlockReader& reader, const uint8_t* bytes, size_t count) {
  size_t i = 0;
  if (reader.has_carry_byte && count > 0) {
    reader.pending_samples.push_back(static_cast<int16_t>(reader.carry_byte | (bytes[0] << 8)));
    reader.has_carry_byte = false;
    i = 1;
  }
  for (; i + 1 < count; i += 2) {
    reader.pending_samples.push_back(static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  if (i < count) {
    reader.carry_byte = bytes[i];
    reader.has_carry_byte = true;
  }
}

bool fill_file_block(FileBlockReader& reader, uint64_t wanted_frames, std::vector<int16_t>& block,
                     std::string& log_text) {
  const size_t wanted = 2 * static_cast<size_t>(std::max<uint64_t>(1, wanted_frames));
  while (reader.pending_samples.size() < wanted && !reader.end_of_stream) {
    const bool more = reader.uses_media_foundation ? read_media_foundation_block(reader, log_text)
                                                   : read_ffmpeg_pipe_block(reader);
    if (!more) break;
  }
  const size_t taken = std::min(wanted, reader.pending_samples.size());
  const auto split = reader.pending_samples.begin() + static_cast<ptrdiff_t>(taken);
  block.assign(reader.pending_samples.begin(), split);
  reader.pending_samples.erase(reader.pending_samples.begin(), split);
  if (block.size() % 2 != 0) block.pop_back();
  return !block.empty();
}

void close_file_block_reader(FileBlockReader& reader) {
  reader.source_reader.reset();
  abandon_child_output_pipe(reader.pipe);
  reader.pending_samples.clear();
  reader.has_carry_byte = false;
  reader.end_of_stream = false;
  reader.uses_media_foundation = false;
  reader.backend = kBackendNone;
}

bool file_block_reader_at_end(const FileBlockReader& reader) {
  return reader.end_of_stream && reader.pending_samples.empty();
}
