#pragma once
// The argument vector of the `ffmpeg` program that decodes an audio file to
// interleaved signed 16-bit little-endian stereo PCM at 44100 Hz on its
// standard output. Stateless; any thread.
#include <cstdint>
#include <string>
#include <vector>

// A mono input (input_channels 1) goes to both sides at its own level, as a
// mono file sounds from stereo speakers when played locally; any other count
// (0 when unknown) takes the program's own down-mix to stereo.
// Without a start frame (0) the decode starts at the file's beginning; else
// "-ss" with the start in seconds, three decimals. The file goes in as a
// "file:" input restricted to the file protocol, so no name (one starting
// with "-", or holding "pipe:", "http:" or "concat:") can be read as an option,
// another protocol or a playlist that opens other inputs.
[[nodiscard]] std::vector<std::string> ffmpeg_pcm_command(const std::string& path, uint64_t start_frame,
                                                          uint32_t input_channels);
