#pragma once
// The whole-file decode that an audio-file session needs before its first
// block, started on its own thread while the playback worker still connects
// to the receiver: the decode and the connection then overlap instead of
// following one another. The file source takes the result once the stream
// runs; an owner that ends before that cancels the decode (the ffmpeg child
// is abandoned) and joins the thread. Owned by one thread, the worker's.
#include <atomic>
#include <exception>
#include <string>
#include <thread>

#include "sources/whole_file_decode.h"

struct FileDecodeAhead {
  FileDecodeAhead() = default;
  FileDecodeAhead(const FileDecodeAhead&) = delete;
  FileDecodeAhead& operator=(const FileDecodeAhead&) = delete;
  ~FileDecodeAhead();

  std::thread thread;
  std::atomic<bool> cancel{false};
  std::atomic<bool> finished{true};  // no decode thread is still at work
  bool pending = false;  // a decode was started or handed in and not yet taken
  PreflightDecode decoded;
  std::string log_text;              // the decoder's lines, for the taker to log
  std::exception_ptr failure;        // what the decode threw, rethrown to the taker
};

// Starts `audio_preflight_decode` of the file on the decode thread.
void start_file_decode_ahead(FileDecodeAhead& ahead, const std::string& path);
// Hands in a decode that already ran on the caller's thread (its lines were logged then).
void hand_in_decoded_file(FileDecodeAhead& ahead, std::vector<int16_t> samples);
// True when a result waits to be taken.
[[nodiscard]] bool file_decode_ahead_pending(const FileDecodeAhead& ahead);
// Waits for the decode and hands its result over once; the decoder's lines
// are appended to log_text. Rethrows what the decode threw. Once `stop` (may
// be null) is set the decode is cancelled, so the wait ends within a few tens
// of milliseconds with an empty result instead of at the decode's own end.
[[nodiscard]] PreflightDecode take_file_decode_ahead(FileDecodeAhead& ahead, std::string& log_text,
                                                     const std::atomic<bool>* stop = nullptr);
// The file source's whole-file decode: the one started ahead when one is
// pending (ahead may be null), otherwise a decode on the caller's thread now;
// either is cancelled by `stop` as above.
[[nodiscard]] PreflightDecode decode_whole_file(const std::string& path, FileDecodeAhead* ahead,
                                                const std::atomic<bool>& stop, std::string& log_text);
