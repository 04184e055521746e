#pragma once
// The PCM corpus that judges the ALAC codecs (tests and benchmark): named
// interleaved stereo 16-bit signals at 44100 Hz. Deterministic; header-only so
// that the benchmark shares it.
#include <cmath>
#include <iterator>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace alac_corpus {

inline constexpr double kRate = 44100.0;
inline constexpr double kPi = 3.14159265358979323846;

struct Signal {
  std::string name;
  std::vector<int16_t> pcm;  // interleaved L R
};

inline int16_t clamp16(double v) {
  if (v > 32767.0) return 32767;
  if (v < -32768.0) return -32768;
  return static_cast<int16_t>(std::lround(v));
}

template <class Fn>
Signal make_signal(std::string name, uint32_t frames, Fn sample) {
  Signal s{std::move(name), std::vector<int16_t>(2 * size_t{frames})};
  for (uint32_t i = 0; i < frames; ++i) {
    const auto [l, r] = sample(i);
    s.pcm[2 * size_t{i}] = l;
    s.pcm[2 * size_t{i} + 1] = r;
  }
  return s;
}

// Pink noise by the Voss-McCartney sum of white rows.
class PinkNoise {
 public:
  explicit PinkNoise(uint32_t seed) : rng_(seed) {}
  double next() {
    ++counter_;
    for (int row = 0; row < kRows; ++row) {
      if ((counter_ & ((1u << row) - 1)) == 0) rows_[row] = dist_(rng_);
    }
    double sum = 0;
    for (double v : rows_) sum += v;
    return sum / kRows;
  }

 private:
  static constexpr int kRows = 12;
  std::mt19937 rng_;
  std::uniform_real_distribution<double> dist_{-1.0, 1.0};
  double rows_[kRows] = {};
  uint32_t counter_ = 0;
};

// Full-scale periodic signals and steps out of a rest level: the shapes whose
// residuals reach the ends of the 17-bit range (a jump of exactly 32768 after
// a flat stretch among them).
inline std::vector<Signal> full_scale_signals(uint32_t frames) {
  std::vector<Signal> out;
  using P = std::pair<int16_t, int16_t>;
  out.push_back(make_signal("square_full_scale_mono", frames, [](uint32_t i) {
    const int16_t v = (i / 60) % 2 == 0 ? 32767 : -32768;
    return P{v, v};
  }));
  // One side held at full scale: the mid channel jumps between -1 and 32767.
  out.push_back(make_signal("square_full_scale_one_side", frames, [](uint32_t i) {
    return P{32767, static_cast<int16_t>((i / 75) % 2 == 0 ? 32767 : -32768)};
  }));
  out.push_back(make_signal("sawtooth_full_scale", frames, [](uint32_t i) {
    const auto up = static_cast<int16_t>(-32768 + static_cast<int32_t>((i % 147) * 65535 / 146));
    return P{up, static_cast<int16_t>(-1 - up)};
  }));
  out.push_back(make_signal("clipped_sine", frames, [](uint32_t i) {
    const double t = i / kRate;
    return P{clamp16(90000 * std::sin(2 * kPi * 220 * t)), clamp16(70000 * std::sin(2 * kPi * 330 * t + 1.0))};
  }));
  // Rest for 300 frames, then a level for 300, through a table of pairs;
  // 600 is no multiple of 352, so the steps land anywhere in a block. Each
  // level starts exactly and then wobbles a little towards zero, so that the
  // coding goes on after the step.
  struct Step {
    P rest, level;
  };
  static constexpr Step kSteps[] = {
      {{0, 0}, {32767, 32767}},   {{0, 0}, {32767, -1}},        {{-1, -1}, {32767, 32767}},
      {{0, 0}, {-32768, 32767}},  {{0, 0}, {-32768, -32768}},   {{-1, 0}, {32767, 0}},
      {{0, -1}, {0, 32767}},      {{0, 0}, {32767, -32768}},
  };
  out.push_back(make_signal("steps_after_silence", frames, [](uint32_t i) {
    const Step& s = kSteps[(i / 600) % std::size(kSteps)];
    if (i % 600 < 300) return s.rest;
    const auto wobble = [j = static_cast<int32_t>(i % 600 - 300)](int16_t level) {
      const int32_t w = (j * 7) % 64;
      return static_cast<int16_t>(level > 0 ? level - w : level < 0 ? level + w : 0);
    };
    return P{wobble(s.level.first), wobble(s.level.second)};
  }));
  // A flat -1 broken every 500 frames by a burst of full-scale square (1 to 7
  // cycles at the highest frequency): the jump into the burst is exactly
  // +32768, and the samples after it are coded with the mean it leaves.
  out.push_back(make_signal("full_scale_bursts", frames, [](uint32_t i) {
    const uint32_t at = i % 500;
    const uint32_t burst = 2 * (1 + (i / 500) % 7);
    const int16_t v = at < 400 || at >= 400 + burst ? -1 : (at % 2 == 0 ? 32767 : -32768);
    return P{v, v};
  }));
  return out;
}

// Every synthetic signal; frames per signal.
inline std::vector<Signal> synthetic_signals(uint32_t frames) {
  std::vector<Signal> out;
  using P = std::pair<int16_t, int16_t>;
  out.push_back(make_signal("silence", frames, [](uint32_t) { return P{0, 0}; }));
  out.push_back(make_signal("full_scale_square", frames, [](uint32_t i) {
    const bool high = (i / 50) % 2 == 0;
    return P{static_cast<int16_t>(high ? 32767 : -32768), static_cast<int16_t>(high ? -32768 : 32767)};
  }));
  out.push_back(make_signal("square_1khz", frames, [](uint32_t i) {
    const int16_t v = (i % 44) < 22 ? 12000 : -12000;
    return P{v, v};
  }));
  out.push_back(make_signal("sine_440", frames, [](uint32_t i) {
    const double t = i / kRate;
    return P{clamp16(20000 * std::sin(2 * kPi * 440 * t)), clamp16(20000 * std::sin(2 * kPi * 440 * t + 0.3))};
  }));
  out.push_back(make_signal("sine_full_scale", frames, [](uint32_t i) {
    const double v = 32767.0 * std::sin(2 * kPi * 997 * i / kRate);
    return P{clamp16(v), clamp16(-v)};
  }));
  out.push_back(make_signal("sweep", frames, [frames](uint32_t i) {
    const double t = i / kRate;
    const double seconds = frames / kRate;
    const double phase = 2 * kPi * (20 * t + (20000.0 - 20.0) * t * t / (2 * seconds));
    return P{clamp16(16000 * std::sin(phase)), clamp16(16000 * std::cos(phase))};
  }));
  std::mt19937 white_rng(7);
  std::uniform_int_distribution<int> white(-32768, 32767);
  out.push_back(make_signal("white_noise_full", frames, [&](uint32_t) {
    return P{static_cast<int16_t>(white(white_rng)), static_cast<int16_t>(white(white_rng))};
  }));
  std::mt19937 quiet_rng(11);
  std::uniform_int_distribution<int> quiet(-300, 300);
  out.push_back(make_signal("white_noise_quiet", frames, [&](uint32_t) {
    return P{static_cast<int16_t>(quiet(quiet_rng)), static_cast<int16_t>(quiet(quiet_rng))};
  }));
  PinkNoise pink_l(3), pink_r(5);
  out.push_back(make_signal("pink_noise", frames, [&](uint32_t) {
    return P{clamp16(30000 * pink_l.next()), clamp16(30000 * pink_r.next())};
  }));
  out.push_back(make_signal("hard_left_right", frames, [](uint32_t i) {
    const double t = i / kRate;
    return P{clamp16(30000 * std::sin(2 * kPi * 311 * t)), static_cast<int16_t>((i % 7) * 4681 - 16384)};
  }));
  out.push_back(make_signal("left_only_impulses", frames, [](uint32_t i) {
    return P{static_cast<int16_t>(i % 997 == 0 ? 32767 : 0), 0};
  }));
  for (auto& s : full_scale_signals(frames)) out.push_back(std::move(s));
  return out;
}

// The argument vector that makes a music-like stereo signal (chords with
// moving envelopes over a little pink noise) as raw s16le on standard output.
inline std::vector<std::string> music_like_ffmpeg_argv(double seconds) {
  const std::string d = std::to_string(seconds);
  const std::string chord =
      "aevalsrc=0.25*sin(2*PI*220*t)*(0.6+0.4*sin(2*PI*0.5*t))+0.18*sin(2*PI*277.18*t+2*sin(2*PI*3*t))"
      "+0.12*sin(2*PI*329.63*t)*exp(-mod(t\\,0.75)*3)"
      "|0.25*sin(2*PI*220.5*t)+0.2*sin(2*PI*440*t)*exp(-mod(t\\,0.5)*6)+0.1*sin(2*PI*659.25*t+sin(2*PI*5*t))"
      ":s=44100:d=" + d + "[a];"
      "anoisesrc=d=" + d + ":c=pink:a=0.04:r=44100:seed=42,aformat=channel_layouts=stereo[n];"
      "[a][n]amix=inputs=2:normalize=0";
  return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-filter_complex", chord,
          "-f", "s16le", "-acodec", "pcm_s16le", "-ac", "2", "-ar", "44100", "-"};
}

// Recorded sounds and music jingles of a Debian sound theme (scripts/deps
// installs it): speech, a shutter, a bin emptying, melodies; mono or stereo at
// 8 to 96 kHz, converted by the ffmpeg program.
inline constexpr const char* kRecordedDir = "/usr/share/sounds/freedesktop/stereo/";
inline constexpr const char* kRecordedFiles[] = {
    "alarm-clock-elapsed.oga", "audio-channel-front-left.oga", "camera-shutter.oga", "complete.oga",
    "phone-incoming-call.oga", "service-login.oga",           "trash-empty.oga",
};

// The argument vector that decodes at most seconds of each recording, one
// after the other, to stereo s16le at 44100 Hz on standard output (one
// program start for all of them).
inline std::vector<std::string> recorded_ffmpeg_argv(double seconds) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error"};
  std::string graph;
  std::string inputs;
  int n = 0;
  for (const char* file : kRecordedFiles) {
    argv.insert(argv.end(), {"-i", std::string(kRecordedDir) + file});
    const std::string label = "[r" + std::to_string(n) + "]";
    graph += "[" + std::to_string(n) + ":a]aresample=44100,aformat=sample_fmts=s16:channel_layouts=stereo," +
             "atrim=duration=" + std::to_string(seconds) + label + ";";
    inputs += label;
    ++n;
  }
  graph += inputs + "concat=n=" + std::to_string(n) + ":v=0:a=1";
  argv.insert(argv.end(), {"-filter_complex", graph, "-f", "s16le", "-acodec", "pcm_s16le", "-"});
  return argv;
}

// Raw s16le bytes to samples (the host is little-endian, as the bytes are).
inline std::vector<int16_t> samples_from_s16le(const std::string& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return out;
}

}  // namespace alac_corpus
