#pragma once
// A private sound server for one test: a real PulseAudio daemon with null
// sinks only (no sound hardware), its own runtime directory and socket, and
// this process pointed at it through PULSE_SERVER for the test's scope. It
// never touches a user's own daemon and runs as root (CI) or as a user.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace duv_test {

// A null sink of the test daemon.
struct NullSinkSpec {
  std::string name;
  std::string format;  // server sample format, e.g. "float32le", "s16le"
  uint32_t rate = 48000;
  uint32_t channels = 2;
  std::string description;  // empty: the server's own
};

inline std::string null_sink_arguments(const NullSinkSpec& sink) {
  std::string args = "sink_name=" + sink.name + " format=" + sink.format + " rate=" + std::to_string(sink.rate) +
                     " channels=" + std::to_string(sink.channels);
  if (!sink.description.empty()) args += " sink_properties='device.description=\"" + sink.description + "\"'";
  return args;
}

class PulseTestDaemon {
 public:
  explicit PulseTestDaemon(const std::vector<NullSinkSpec>& sinks) {
    char pattern[] = "/tmp/duv_pulse_XXXXXX";
    dir_ = mkdtemp(pattern) != nullptr ? std::filesystem::path(pattern) : std::filesystem::path();
    server_ = "unix:" + (dir_ / "native").string();
    std::ofstream script(dir_ / "daemon.pa");
    script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir_ / "native").string() << "\n";
    for (const NullSinkSpec& sink : sinks)
      script << "load-module module-null-sink " << null_sink_arguments(sink) << "\n";
    if (!sinks.empty()) script << "set-default-sink " << sinks.front().name << "\n";
    script.close();
    const std::string d = dir_.string();
    // A test process that dies without its destructors (a sanitizer abort, a
    // timeout) cannot stop the daemon; it then ends itself a minute after its
    // last client left. A starved test may leave it without one for many
    // seconds: beside a CPU hog on every core a ThreadSanitizer build took 13 s
    // to write its two-minute tone between the daemon's start and its player,
    // and with 10 s the daemon had ended itself before the player came, so the
    // capture never started. Run by root, the daemon would take real-time
    // scheduling and with it a limit on the CPU time it may run without
    // blocking: on a machine whose cores are all busy it was killed mid-test,
    // without a line in its log, and was not once it ran without it. It runs
    // at the raised priority a desktop's sound server has (not real-time): at
    // an ordinary one, beside a CPU hog on every core, the captured sink's
    // audio stopped for 0.7 s and then came all at once, with no stall of the
    // whole host, and the judge of the test blamed the program for it.
    daemon_ = std::make_unique<BackgroundChild>(
        std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=60",
                                 "--realtime=no", "--high-priority=yes", "--use-pid-file=false",
                                 "--log-target=stderr", "-F", d + "/daemon.pa"},
        std::vector<std::string>{"HOME=" + d, "XDG_RUNTIME_DIR=" + d, "PULSE_RUNTIME_PATH=" + d,
                                 "PULSE_STATE_PATH=" + d + "/state", "PATH=/usr/bin:/bin"},
        dir_ / "daemon.log");
    ready_ = daemon_->started() && wait_until([&] { return pactl({"info"}).exit_code == 0; }, std::chrono::seconds(15));
    server_env_ = std::make_unique<ScopedEnv>("PULSE_SERVER", server_.c_str());
  }
  ~PulseTestDaemon() {
    server_env_.reset();
    stop();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  PulseTestDaemon(const PulseTestDaemon&) = delete;
  PulseTestDaemon& operator=(const PulseTestDaemon&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] const std::string& server() const { return server_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  void stop() {
    if (daemon_) daemon_->stop();
  }
  // pactl against this daemon only.
  [[nodiscard]] ChildResult pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"pactl", "-s", server_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(argv, std::chrono::seconds(10));
  }
  // How often the players' streams ran dry so far: the host starved them,
  // and the sink played silence in their place.
  [[nodiscard]] uint64_t player_underruns() const {
    const std::string log = read_file_text(dir_ / "pacat.log");
    uint64_t count = 0;
    for (size_t at = log.find("Stream underrun"); at != std::string::npos; at = log.find("Stream underrun", at + 1)) {
      ++count;
    }
    return count;
  }
  // Plays raw interleaved float32 stereo at `rate` into a sink until stopped.
  [[nodiscard]] std::unique_ptr<BackgroundChild> play_raw(const std::string& sink, const std::filesystem::path& raw,
                                                          uint32_t rate) const {
    return play_raw_mapped(sink, raw, rate, "front-left,front-right");
  }
  // Plays raw interleaved float32 with one channel per position of
  // `channel_map` (e.g. "front-left,front-right,front-center"); a map that
  // is the sink's own reaches its channels as they are. The player says in
  // its log each time its stream ran dry (player_underruns).
  [[nodiscard]] std::unique_ptr<BackgroundChild> play_raw_mapped(const std::string& sink,
                                                                 const std::filesystem::path& raw, uint32_t rate,
                                                                 const std::string& channel_map) const {
    const auto channels = 1 + std::count(channel_map.begin(), channel_map.end(), ',');
    return std::make_unique<BackgroundChild>(
        std::vector<std::string>{"pacat", "--playback", "-v", "-s", server_, "-d", sink, "--raw", "--format=float32le",
                                 "--rate=" + std::to_string(rate), "--channels=" + std::to_string(channels),
                                 "--channel-map=" + channel_map, raw.string()},
        std::vector<std::string>{}, dir_ / "pacat.log");
  }

 private:
  std::filesystem::path dir_;
  std::string server_;
  std::unique_ptr<BackgroundChild> daemon_;
  std::unique_ptr<ScopedEnv> server_env_;
  bool ready_ = false;
};

// `seconds` of a sine as raw float32 samples: on both channels of stereo by
// default, or on channel `only_channel` of `channels` with the others silent.
inline std::filesystem::path write_sine_raw(const std::filesystem::path& dir, double frequency, double amplitude,
                                            uint32_t rate, double seconds, const std::string& name,
                                            uint32_t channels = 2, int only_channel = -1) {
  const std::filesystem::path path = dir / (name + ".raw");
  std::ofstream out(path, std::ios::binary);
  const auto frames = static_cast<size_t>(rate * seconds);
  for (size_t i = 0; i < frames; ++i) {
    const auto value = static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / rate));
    const float silence = 0.0f;
    for (uint32_t c = 0; c < channels; ++c) {
      const bool sounding = only_channel < 0 || static_cast<uint32_t>(only_channel) == c;
      out.write(reinterpret_cast<const char*>(sounding ? &value : &silence), sizeof value);
    }
  }
  return path;
}

// The text without surrounding white space (a program's one-line answer).
inline std::string trim_line(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Amplitude (relative to full scale) of one frequency in mono samples, by Goertzel.
inline double goertzel_amplitude(const std::vector<double>& samples, double frequency, uint32_t rate) {
  const double coefficient = 2.0 * std::cos(2.0 * M_PI * frequency / rate);
  double previous = 0.0;
  double before_previous = 0.0;
  for (const double sample : samples) {
    const double current = sample + coefficient * previous - before_previous;
    before_previous = previous;
    previous = current;
  }
  const double power =
      previous * previous + before_previous * before_previous - coefficient * previous * before_previous;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

}  // namespace duv_test
