/*
 * Opens an audio file through the in-process media reader or, failing that, through an ffmpeg
 * child process, and hands its audio out in blocks of a requested size. The fill loop reads from
 * the current backend until enough samples are pending, then copies a block out and advances the
 * start index over it. The backends report through shared flags for end of stream, failure and
 * delivered audio, which also decide whether a silent decoder may be replaced by the child
 * process. A reader has to be opened before it is filled.
 */
#include "sources/file_block_reader.h"

#include <algorithm>

#include "core/env.h"
#include "core/text.h"
#include "net/safe_text.h"
#include "sources/audio_file_check.h"
#include "sources/declared_audio.h"
#include "sources/ffmpeg_pcm_command.h"

namespace {

constexpr const char* kMediaOpenFailPrefix = "duVUrav WIP016E_MEDIA_FOUNDATION_SOURCE_READER_OPEN_FAIL: ";

// Appends the refusal line and answers false when the path is no file to play:
// a pipe or a device would block the open, so nothing starts on it.
bool accept_audio_file(const std::string& path, std::string& log_text) {
  std::string reason;
  if (validate_audio_file_path(path, reason)) return true;
  // The path is escaped because a file name can hold line breaks, which would split the log line.
  log_text += "duVUrav WIP016E_AUDIO_FILE_REFUSED: path=" + escape_control_bytes(path) + " reason=\"" + reason +
              "\" decoder_started=false\n";
  return false;
}

std::string hr_text(uint32_t status) { return "hr=0x" + hex32_text(status); }

// A failed seek is only logged and the open still succeeds. Positions are in 100 ns units, rounded
// down: frame 22050 is 5000000, frame 1 is 226.
void seek_at_open(FileBlockReader& reader, uint64_t start_frame, std::string& log_text) {
  // Product first: exact for every frame a file can hold (below 2^64 / 10^7).
  const uint64_t position = start_frame * 10000000ULL / 44100ULL;
  const uint32_t status = seek_media_reader(*reader.source_reader, position);
  log_text += "duVUrav WIP016E_MEDIA_FOUNDATION_SEEK: start_frame=" + std::to_string(start_frame) +
              " hns=" + std::to_string(position) + " " + hr_text(status) +
              " supported=" + bool_text(status == kMediaStatusOk) + "\n";
}

// The first damaged packet is told when it is met, the count once the stream is over.
void report_damage(FileBlockReader& reader, bool stream_over, std::string& log_text) {
  const MediaDamage damage = media_reader_damage(*reader.source_reader);
  if (damage.skipped_packets == 0) return;
  // A nonzero damage_reported marks the first-packet line as written, so later packets add no line
  // of their own. The total is read afresh when the stream ends.
  if (reader.damage_reported == 0) {
    log_text += "duVUrav WIP016E_MEDIA_DAMAGED_PACKET_SKIPPED: " + damage.first + " action=skip_packet_and_continue\n";
    reader.damage_reported = damage.skipped_packets;
  }
  if (stream_over) {
    log_text += "duVUrav WIP016E_MEDIA_DAMAGED_PACKETS_TOTAL: skipped_packets=" +
                std::to_string(damage.skipped_packets) + "\n";
  }
}

// A file the in-process decoder opened but got no audio from is handed to the
// ffmpeg program once, from the same start frame. The decoding library's bound
// on its largest block keeps hostile metadata out of this process, and it also
// stops the packet index of a very long MP4 (an audiobook of a day), which
// then opens and ends at once; the program, bounded by nothing but its own
// process, plays it. A file the program cannot play either ends as before.
bool fall_back_when_decoder_gave_nothing(FileBlockReader& reader, std::string& log_text) {
  // Once audio has been delivered, restarting from start_frame would repeat it. The switch happens
  // at most once, because opening the pipe clears uses_media_foundation.
  if (!reader.uses_media_foundation || reader.delivered_audio) return false;
  // Kept because the flag is cleared below and has to be restored if the program does not start.
  const bool decoder_failed = reader.failed;
  reader.source_reader.reset();
  log_text += "duVUrav WIP016E_MEDIA_FOUNDATION_NO_AUDIO_FALLBACK: start_frame=" + std::to_string(reader.start_frame) +
              " decoder_failed=" + bool_text(decoder_failed) + " fallback=ffmpeg_pipe\n";
  // Cleared so that a clean run of the program does not count as failed; the pipe reader sets it
  // again on a bad exit status.
  reader.failed = false;
  // Success also clears end_of_stream, which is what lets the loop in fill_file_block go on.
  if (!open_ffmpeg_block_pipe(reader, reader.path, reader.start_frame, log_text)) {
    reader.end_of_stream = true;
    reader.failed = decoder_failed;
    return false;
  }
  reader.backend = kBackendFfmpegPipe;
  return true;
}

}  // namespace

FileBlockReader::~FileBlockReader() { close_file_block_reader(*this); }

bool open_file_block_reader(FileBlockReader& reader, const std::string& path, uint64_t start_frame,
                            std::string& log_text) {
  // Resets the state of an earlier file, so one reader can be reused. If nothing opens, the
  // backend stays kBackendNone.
  close_file_block_reader(reader);
  // Path and start frame are kept because the later fallback opens the same file again from the
  // same place.
  reader.path = path;
  reader.start_frame = start_frame;
  if (!accept_audio_file(path, log_text)) return false;
  // The flag skips the media reader, and with it the fallback in fill_file_block, which applies
  // only to that reader.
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
  // Checked here as well, so that the rule holds when this function is called on its own.
  if (!accept_audio_file(path, log_text)) return false;
  MediaOpenOutcome opened = open_media_reader(path, reader.cancel);
  // A failed open returns before any field of the reader has changed.
  if (!opened.reader) {
    log_text += std::string(kMediaOpenFailPrefix) + "stage=" + opened.failed_stage + " " + hr_text(opened.status) +
                " fallback=ffmpeg_pipe\n";
    return false;
  }
  reader.source_reader = std::move(opened.reader);
  reader.path = path;
  reader.start_frame = start_frame;
  reader.delivered_audio = false;
  // The seek dereferences source_reader, so it has to follow the move above.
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
  if (!accept_audio_file(path, log_text)) return false;
  // A count of 1 selects the mono mapping in the command; 0, when the headers do not say, leaves
  // the down-mix to the program.
  const uint32_t channels = declared_channels(path, reader.cancel);
  // Success does not mean the file is decodable: that shows later, in the exit status that
  // read_ffmpeg_pipe_block collects.
  if (!start_child_output_pipe(ffmpeg_pcm_command(path, start_frame, channels), reader.pipe)) {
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
  // Without a reader the stream simply ends; it is not marked as failed.
  if (!reader.source_reader) {
    reader.end_of_stream = true;
    return false;
  }
  const MediaReadOutcome outcome = read_media_sample(*reader.source_reader);
  const bool over = outcome.kind == MediaReadKind::Failed || outcome.kind == MediaReadKind::EndOfStream;
  // Has to run before the outcome is handled: a fallback may release the media reader afterwards,
  // and its damage count would go with it.
  report_damage(reader, over, log_text);
  switch (outcome.kind) {
    case MediaReadKind::Failed:
      log_text += "duVUrav WIP016E_MEDIA_FOUNDATION_READ_FAIL: " + hr_text(outcome.status) +
                  " action=end_stream_and_fallback_not_available_midstream\n";
      reader.end_of_stream = true;
      // Not necessarily final: if no audio was delivered, the fallback clears this and tries the
      // program.
      reader.failed = true;
      return false;
    case MediaReadKind::EndOfStream:
      reader.end_of_stream = true;
      return false;
    case MediaReadKind::Gap:
      // A gap adds no samples but the stream goes on, so the fill loop just reads again.
      return true;
    case MediaReadKind::Samples:
      append_s16le_bytes(reader, outcome.bytes.data(), outcome.bytes.size());
      // Stays true once set. An empty sample does not count as audio, so the fallback remains
      // possible after it.
      reader.delivered_audio = reader.delivered_audio || !outcome.bytes.empty();
      return true;
  }
  return true;
}

bool read_ffmpeg_pipe_block(FileBlockReader& reader, std::string& log_text) {
  uint8_t buffer[kPipeReadBytes];
  const long count = read_child_output(reader.pipe, buffer, sizeof buffer);
  // Zero is the end of the output, where the exit status decides; a negative count is a read error
  // and is taken as status -1. Samples already pending are kept and still handed out, even after a
  // failure.
  if (count <= 0) {
    // The child's exit status tells an end from a file it could not decode.
    const int status = count == 0 ? finish_child_output_pipe(reader.pipe) : -1;
    abandon_child_output_pipe(reader.pipe);
    reader.end_of_stream = true;
    if (status != 0) {
      reader.failed = true;
      log_text += "duVUrav WIP016E_FFMPEG_BLOCK_PIPE_FAIL: exit_status=" + std::to_string(status) +
                  " action=end_stream_as_failure\n";
    }
    return false;
  }
  append_s16le_bytes(reader, buffer, static_cast<size_t>(count));
  return true;
}

// Reads may end in the middle of a sample, so an odd last byte waits for the next call. Bytes 01
// 02 03 give 0x0201 and keep 03; a following 04 completes 0x0403.
void append_s16le_bytes(FileBlockReader& reader, const uint8_t* bytes, size_t count) {
  size_t i = 0;
  // An empty read leaves the carried byte waiting.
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

size_t file_block_reader_pending(const FileBlockReader& reader) {
  // Cannot wrap: pending_start advances only by what was pending and is reset when the front is
  // erased or the reader closed.
  return reader.pending_samples.size() - reader.pending_start;
}

bool fill_file_block(FileBlockReader& reader, uint64_t wanted_frames, std::vector<int16_t>& block,
                     std::string& log_text) {
  // Counted in samples, two per frame. A request for 0 frames is treated as 1.
  const size_t wanted = 2 * static_cast<size_t>(std::max<uint64_t>(1, wanted_frames));
  // Taken samples leave the front only once they are at least as many as those
  // still pending, so each sample is moved at most once more, however small the blocks.
  if (reader.pending_start > 0 && reader.pending_start >= file_block_reader_pending(reader)) {
    reader.pending_samples.erase(reader.pending_samples.begin(),
                                 reader.pending_samples.begin() + static_cast<ptrdiff_t>(reader.pending_start));
    reader.pending_start = 0;
  }
  while (file_block_reader_pending(reader) < wanted && !reader.end_of_stream) {
    const bool more = reader.uses_media_foundation ? read_media_foundation_block(reader, log_text)
                                                   : read_ffmpeg_pipe_block(reader, log_text);
    // A read that answers false ends the loop unless the fallback has just switched to the pipe;
    // then the loop carries on with that.
    if (!more && !fall_back_when_decoder_gave_nothing(reader, log_text)) break;
  }
  // Fewer than wanted are left only at the end of the stream, so a short block is the last one
  // with audio.
  const size_t taken = std::min(wanted, file_block_reader_pending(reader));
  const auto first = reader.pending_samples.begin() + static_cast<ptrdiff_t>(reader.pending_start);
  block.assign(first, first + static_cast<ptrdiff_t>(taken));
  reader.pending_start += taken;
  // Possible only at the end, as the wanted count is even. With 5 samples left and 8 wanted, the
  // block holds 4; the fifth already counts as taken and is dropped.
  if (block.size() % 2 != 0) block.pop_back();
  return !block.empty();
}

void close_file_block_reader(FileBlockReader& reader) {
  reader.source_reader.reset();
  abandon_child_output_pipe(reader.pipe);
  reader.pending_samples.clear();
  reader.pending_start = 0;
  reader.damage_reported = 0;
  // Otherwise a byte left over from the old file would become half of the next file's first
  // sample.
  reader.has_carry_byte = false;
  reader.end_of_stream = false;
  reader.failed = false;
  reader.uses_media_foundation = false;
  reader.delivered_audio = false;
  reader.backend = kBackendNone;
}

bool file_block_reader_at_end(const FileBlockReader& reader) {
  // Both conditions are needed, because the stream can end while samples still wait to be taken. A
  // failed stream also counts as ended; the failed flag tells the two apart.
  return reader.end_of_stream && file_block_reader_pending(reader) == 0;
}
