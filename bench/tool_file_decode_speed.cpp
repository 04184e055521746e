// Decode speed of the file block reader's two back ends against the ffmpeg
// program decoding the same file to the same format into its null muxer, in
// multiples of real time (median of interleaved runs). Makes its own files.
// Usage: tool_file_decode_speed [minutes] [runs]   (defaults 10 and 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/audio_file_fixture.h"
#include "sources/file_block_reader.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// A steady clock, so a change of the system time during a run does not alter the figure.
double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

// Decodes the whole file through the reader; returns wall seconds, frames out.
double reader_seconds(const std::string& path, bool pipe, uint64_t& frames) {
  // Set before the reader is opened and held until the function returns, so it covers the whole
  // decode.
  duv_test::ScopedEnv force("DUVURAV_WIP016E_FORCE_FFMPEG_PIPE", pipe ? "on" : nullptr);
  const auto begin = Clock::now();
  FileBlockReader reader;
  std::string log;
  // A failed open returns -1 and leaves frames as the caller passed it.
  if (!open_file_block_reader(reader, path, 0, log)) return -1.0;
  std::vector<int16_t> block;
  // Reset for each run, so the count is that of one pass and does not add up over runs.
  frames = 0;
  while (fill_file_block(reader, 5632, block, log)) frames += block.size() / 2;
  close_file_block_reader(reader);
  // Opening and closing the reader are part of the time, as the program's start and exit are part
  // of its own.
  return seconds_since(begin);
}

double program_seconds(const std::string& path) {
  const auto begin = Clock::now();
  const auto child = duv_test::run_child({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", path,
                                          "-vn", "-ac", "2", "-ar", "44100", "-c:a", "pcm_s16le", "-f", "null", "-"},
                                         std::chrono::minutes(10));
  return child.exit_code == 0 ? seconds_since(begin) : -1.0;
}

// Sorts its own copy. Five runs give element 2; an even number gives the upper of the two middle
// values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  // The files are made and opened by bare name, so they resolve against this directory, which must
  // last until the loop is done.
  const duv_test::ScopedTempCwd dir;
  struct Format {
    const char* name;
    std::vector<std::string> encoder;
  };
  const std::vector<Format> formats = {
      {"tone.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}}, {"tone.flac", {"-c:a", "flac"}},
      {"tone.m4a", {"-c:a", "aac", "-b:a", "192k"}},         {"tone.ogg", {"-c:a", "libvorbis"}},
      {"tone.opus", {"-c:a", "libopus", "-b:a", "160k"}},   {"tone.wav", {"-c:a", "pcm_s16le"}},
  };
  std::printf("file           audio_s  in_process_x  pipe_x  ffmpeg_null_x  in_process/ffmpeg\n");
  for (const Format& f : formats) {
    // Opus gets a 48 kHz source, a rate the codec works at, and the others 44.1 kHz.
    if (!audio_fixture::make_tone_file(f.name, minutes * 60.0, f.name == std::string("tone.opus") ? 48000 : 44100, 2,
                                       f.encoder)) {
      std::printf("%-14s could not be made\n", f.name);
      continue;
    }
    std::vector<double> in_process, pipe, program;
    uint64_t frames = 0;
    // The three ways take turns within each round, so a change in the machine's load does not fall
    // on one of them alone.
    for (int r = 0; r < runs; ++r) {
      in_process.push_back(reader_seconds(f.name, false, frames));
      pipe.push_back(reader_seconds(f.name, true, frames));
      program.push_back(program_seconds(f.name));
    }
    // Length of the decoded audio, from the frames the reader delivered: 26,460,000 frames are 600
    // s.
    const double audio = static_cast<double>(frames) / 44100.0;
    // Multiples of real time: 600 s decoded in a median of 2 s is 300. The last column, a / c, is
    // above 1 when the in-process reader is faster than the program.
    const double a = audio / median(in_process), b = audio / median(pipe), c = audio / median(program);
    std::printf("%-14s %7.0f  %12.0f  %6.0f  %13.0f  %17.3f\n", f.name, audio, a, b, c, a / c);
  }
  return 0;
}
