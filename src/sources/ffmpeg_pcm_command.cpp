#include "sources/ffmpeg_pcm_command.h"

#include <cstdio>

std::vector<std::string> ffmpeg_pcm_command(const std::string& path, uint64_t start_frame) {
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error"};
  if (start_frame != 0) {
    char seconds[48];
    std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(start_frame) / 44100.0);
    args.insert(args.end(), {"-ss", seconds});
  }
  args.insert(args.end(), {"-protocol_whitelist", "file", "-i", "file:" + path, "-vn", "-f", "s16le", "-acodec",
                           "pcm_s16le", "-ac", "2", "-ar", "44100", "pipe:1"});
  return args;
}
