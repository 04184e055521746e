#pragma once
// Real audio files made by the ffmpeg program, the same program's decode as
// the independent judge, and tone measurements. Test and benchmark code only.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace audio_fixture {

// A 1 kHz tone, left at 0.5 and right at 0.25 of full scale (stereo), or 0.5 (mono).
inline std::string tone_expression(int channels) {
  return channels == 1 ? "0.5*sin(2*PI*1000*t)" : "0.5*sin(2*PI*1000*t)|0.25*sin(2*PI*1000*t)";
}

// The ffmpeg command that writes the tone with the given encoder arguments to `output`.
inline std::vector<std::string> tone_command(const std::string& output, double seconds, int rate, int channels,
                                             const std::vector<std::string>& encoder_args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                   "-i",
                                   "aevalsrc=" + tone_expression(channels) + ":s=" + std::to_string(rate) +
                                       ":d=" + std::to_string(seconds)};
  argv.insert(argv.end(), encoder_args.begin(), encoder_args.end());
  argv.push_back(output);
  return argv;
}

// Makes path from the tone with the given encoder arguments; true on success.
inline bool make_tone_file(const std::filesystem::path& path, double seconds, int rate, int channels,
                           const std::vector<std::string>& encoder_args) {
  return duv_test::run_child(tone_command(path.string(), seconds, rate, channels, encoder_args),
                             std::chrono::seconds(60))
             .exit_code == 0;
}

// As make_tone_file, but ffmpeg writes to a pipe (the arguments must name the
// format), so it cannot go back to fill in what it learns at the end.
inline bool make_tone_file_through_pipe(const std::filesystem::path& path, double seconds, int rate, int channels,
                                        const std::vector<std::string>& encoder_args) {
  const duv_test::ChildResult child =
      duv_test::run_child(tone_command("pipe:1", seconds, rate, channels, encoder_args), std::chrono::seconds(60));
  if (child.exit_code != 0) return false;
  std::ofstream out(path, std::ios::binary);
  out.write(child.stdout_text.data(), static_cast<std::streamsize>(child.stdout_text.size()));
  return static_cast<bool>(out);
}

// The ffmpeg program's own decode of a file to 44.1 kHz stereo s16.
inline std::vector<int16_t> ffmpeg_cli_decode(const std::filesystem::path& path) {
  const auto child = duv_test::run_child({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i",
                                          path.string(), "-f", "s16le", "-ac", "2", "-ar", "44100", "pipe:1"},
                                         std::chrono::seconds(60));
  std::vector<int16_t> samples(child.stdout_text.size() / 2);
  std::memcpy(samples.data(), child.stdout_text.data(), samples.size() * 2);
  return samples;
}

// Sets a RIFF file's own size and its data chunk's size to 0, as a writer
// that cannot seek back to fill them in leaves them; false when the file has
// no RIFF header with a data chunk in its first 4 KiB.
inline bool zero_riff_sizes(const std::filesystem::path& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string head(4096, '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(file.gcount()));
  file.clear();
  const size_t data = head.find("data");
  if (head.compare(0, 4, "RIFF") != 0 || data == std::string::npos || data + 8 > head.size()) return false;
  for (const size_t at : {size_t{4}, data + 4}) {
    file.seekp(static_cast<std::streamoff>(at));
    file.write("\0\0\0\0", 4);
  }
  return static_cast<bool>(file);
}

// Level of the 1 kHz component of one channel (Goertzel over the whole run) as
// a sine amplitude in full scale, and the share of the channel's energy it holds.
struct ToneMeasure {
  double amplitude = 0.0;
  double energy_share = 0.0;
  double phase = 0.0;  // radians at the first frame
};
inline ToneMeasure measure_tone(const std::vector<int16_t>& stereo, int channel, size_t first_frame = 0,
                                size_t frame_count = SIZE_MAX) {
  const size_t frames = stereo.size() / 2;
  const size_t end = frame_count == SIZE_MAX ? frames : std::min(frames, first_frame + frame_count);
  double re = 0.0, im = 0.0, energy = 0.0;
  const double w = 2.0 * M_PI * 1000.0 / 44100.0;
  for (size_t i = first_frame; i < end; ++i) {
    const double x = stereo[2 * i + static_cast<size_t>(channel)] / 32768.0;
    const double n = static_cast<double>(i - first_frame);
    re += x * std::cos(w * n);
    im -= x * std::sin(w * n);
    energy += x * x;
  }
  const double count = static_cast<double>(end - first_frame);
  ToneMeasure m;
  if (count <= 0) return m;
  m.amplitude = 2.0 * std::hypot(re, im) / count;
  m.energy_share = energy > 0 ? (m.amplitude * m.amplitude / 2.0) / (energy / count) : 0.0;
  m.phase = std::atan2(im, re);
  return m;
}

// Writes a file holding exactly the given bytes.
// Appends the low `width` bytes of `value`, least significant first, as WAV
// and RF64 headers hold their numbers.
inline void put_le(std::vector<uint8_t>& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An executable script standing in for a program on a test PATH.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  {
    std::ofstream out(path);
    out << "#!/bin/sh\n" << body << "\n";
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A script standing in for the ffmpeg program: it lies in fake_bin/ of the
// working directory, which is the whole PATH while this lives.
class ScopedFakeFfmpeg {
 public:
  explicit ScopedFakeFfmpeg(const std::string& body) : path_("PATH", prepared_folder(body).c_str()) {}

 private:
  static std::string prepared_folder(const std::string& body) {
    std::filesystem::create_directory("fake_bin");
    write_script("fake_bin/ffmpeg", body);
    return (std::filesystem::current_path() / "fake_bin").string();
  }
  duv_test::ScopedEnv path_;
};

// Children of this process that have ended but were never reaped.
inline int zombie_children() {
  int zombies = 0;
  const std::string self = std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 4 > text.size()) continue;
    const char state = text[close + 2];
    std::string rest = text.substr(close + 4);
    const std::string ppid = rest.substr(0, rest.find(' '));
    if (ppid == self && state == 'Z') ++zombies;
  }
  return zombies;
}

}  // namespace audio_fixture
