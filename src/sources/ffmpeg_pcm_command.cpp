/*
 * Builds the list in the order ffmpeg reads it: options before "-i" apply to the input, later ones
 * to the output.
 */
#include "sources/ffmpeg_pcm_command.h"

#include <cstdio>

std::vector<std::string> ffmpeg_pcm_command(const std::string& path, uint64_t start_frame,
                                            uint32_t input_channels) {
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error"};
  if (start_frame != 0) {
    char seconds[48];
    // Frame 66150 gives "1.500". The largest 64-bit frame number needs 19 characters, well within
    // the buffer.
    std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(start_frame) / 44100.0);
    args.insert(args.end(), {"-ss", seconds});
  }
  args.insert(args.end(), {"-protocol_whitelist", "file", "-i", "file:" + path, "-vn", "-f", "s16le", "-acodec",
                           "pcm_s16le"});
  if (input_channels == 1) {
    args.insert(args.end(), {"-af", "pan=stereo|c0=c0|c1=c0"});
  } else {
    args.insert(args.end(), {"-ac", "2"});
  }
  args.insert(args.end(), {"-ar", "44100", "pipe:1"});
  return args;
}
