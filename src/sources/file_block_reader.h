#pragma once
// Decodes an audio file block by block into interleaved signed 16-bit stereo
// PCM at 44100 Hz from any start frame, through the in-process decoder or, when
// that is switched off or cannot open the file, through an `ffmpeg` child
// process. It never holds the whole file: memory stays at the wanted block
// plus one decoder delivery (bounded whatever rate the file declares). Only a
// regular file is opened; anything else is refused with a line. The reader never logs: every call that may say
// something appends complete lines to the caller's text. No lock: one thread
// opens, fills and closes a reader.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/child_output_pipe.h"
#include "platform/media_reader.h"

inline constexpr const char* kBackendNone = "none";
inline constexpr const char* kBackendMediaReader = "media_foundation_source_reader";
inline constexpr const char* kBackendFfmpegPipe = "ffmpeg_s16le_pipe_block_reader";
// Largest piece read from the child's pipe at once.
inline constexpr size_t kPipeReadBytes = 32768;

struct FileBlockReader {
  FileBlockReader() = default;
  ~FileBlockReader();
  FileBlockReader(const FileBlockReader&) = delete;
  FileBlockReader& operator=(const FileBlockReader&) = delete;

  std::string path;
  uint64_t start_frame = 0;
  bool end_of_stream = false;          // a read found the end or failed; cleared by an open
  bool failed = false;                 // the stream ended on an error, not at its end; cleared by an open
  bool uses_media_foundation = false;  // reads go to the in-process decoder
  bool delivered_audio = false;        // the in-process decoder gave samples since the open
  std::string backend = kBackendNone;
  std::vector<int16_t> pending_samples;  // decoded; those from pending_start on are not yet taken
  size_t pending_start = 0;
  uint64_t damage_reported = 0;          // damaged packets already told in a line
  bool has_carry_byte = false;           // the low byte of a sample split between two reads
  uint8_t carry_byte = 0;
  ChildOutputPipe pipe;
  MediaReaderPtr source_reader;
  // The owner's stop (may be null): it cuts an open that is still reading the
  // file's headers (a flood of empty chunks takes the decoder minutes).
  const std::atomic<bool>* cancel = nullptr;
};

// Closes first; tries the in-process decoder unless DUVURAV_WIP016E_FORCE_FFMPEG_PIPE
// is set, then the pipe. True when a back end is ready.
[[nodiscard]] bool open_file_block_reader(FileBlockReader& reader, const std::string& path, uint64_t start_frame,
                                          std::string& log_text);
[[nodiscard]] bool open_media_foundation_reader(FileBlockReader& reader, const std::string& path,
                                                uint64_t start_frame, std::string& log_text);
// Succeeds once the child has started; a child that then fails shows as an
// end of stream at the first read.
[[nodiscard]] bool open_ffmpeg_block_pipe(FileBlockReader& reader, const std::string& path, uint64_t start_frame,
                                          std::string& log_text);
// False at the end of the stream or on failure (end_of_stream is then set,
// and failed too with a line on failure: a read error, or a child that exited
// with an error); true otherwise, with or without new samples. Damaged packets
// the decoder skips are told once when the first is met and counted at the end.
bool read_media_foundation_block(FileBlockReader& reader, std::string& log_text);
bool read_ffmpeg_pipe_block(FileBlockReader& reader, std::string& log_text);
// Appends the complete little-endian samples; an odd trailing byte is carried.
void append_s16le_bytes(FileBlockReader& reader, const uint8_t* bytes, size_t count);
// Moves up to max(1, wanted) frames into block; true when it holds a frame.
// An in-process decoder that reaches its end (or fails) without a sample
// hands the file to the pipe from the same start frame, once per open.
bool fill_file_block(FileBlockReader& reader, uint64_t wanted_frames, std::vector<int16_t>& block,
                     std::string& log_text);
// Releases everything (a running child is ended and reaped); never fails.
void close_file_block_reader(FileBlockReader& reader);
// The file has ended: nothing pending and the stream is over.
[[nodiscard]] bool file_block_reader_at_end(const FileBlockReader& reader);
// Samples decoded and not yet taken.
[[nodiscard]] size_t file_block_reader_pending(const FileBlockReader& reader);
