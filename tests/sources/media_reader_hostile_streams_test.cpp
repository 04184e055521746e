// The in-process decoder against real files made by the ffmpeg program that
// are odd inside: many channels, damage in the middle, a tiny declared rate.
// The ffmpeg program's own decode of the same file is the judge of length.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/media_reader.h"
#include "support/audio_file_fixture.h"
#include "sources/file_block_reader.h"

namespace {

class MediaReaderHostileStreams : public testing::Test {
 protected:
  duv_test::ScopedTempCwd dir_;
};

struct InProcessDecode {
  std::vector<int16_t> pcm;
  std::string log;
  size_t largest_delivery_frames = 0;
};

InProcessDecode decode_in_process(const std::string& path) {
  InProcessDecode out;
  FileBlockReader reader;
  EXPECT_TRUE(open_media_foundation_reader(reader, path, 0, out.log)) << out.log;
  while (!reader.end_of_stream) {
    const size_t before = file_block_reader_pending(reader);
    (void)read_media_foundation_block(reader, out.log);
    out.largest_delivery_frames = std::max(out.largest_delivery_frames, (file_block_reader_pending(reader) - before) / 2);
    std::vector<int16_t> block;
    if (file_block_reader_pending(reader) >= 65536) {
      (void)fill_file_block(reader, 32768, block, out.log);
      out.pcm.insert(out.pcm.end(), block.begin(), block.end());
    }
  }
  std::vector<int16_t> block;
  while (fill_file_block(reader, 32768, block, out.log)) out.pcm.insert(out.pcm.end(), block.begin(), block.end());
  return out;
}

// Frames the ffmpeg program decodes at 44.1 kHz, keeping the file's own channels.
size_t program_frames(const std::string& path, int channels) {
  const auto child = duv_test::run_child({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", path, "-f",
                                          "s16le", "-ar", "44100", "pipe:1"},
                                         std::chrono::seconds(60));
  EXPECT_EQ(child.exit_code, 0) << path;
  return child.stdout_text.size() / (2 * static_cast<size_t>(channels));
}

// The same 1 kHz tone at 0.5 of full scale in every channel.
std::string make_many_channel_file(const std::string& path, int channels, const std::vector<std::string>& encoder) {
  std::string split = "[0]asplit=" + std::to_string(channels);
  std::string merge;
  for (int c = 0; c < channels; ++c) merge += "[a" + std::to_string(c) + "]";
  std::vector<std::string> args = {"-filter_complex", split + merge + ";" + merge + "amerge=inputs=" +
                                                          std::to_string(channels)};
  args.insert(args.end(), encoder.begin(), encoder.end());
  EXPECT_TRUE(audio_fixture::make_tone_file(path, 1.0, 48000, 1, args)) << path;
  return path;
}

// Channels beyond the frame's fixed pointer slots, in layouts that name none
// of them: every one reaches the output, mixed down to the two sides.
TEST_F(MediaReaderHostileStreams, ManyChannelsAreMixedDownToStereo) {
  struct Case {
    const char* path;
    int channels;
    std::vector<std::string> encoder;
    size_t frame_tolerance;
  };
  const std::vector<Case> cases = {
      {"twelve.mkv", 12, {"-c:a", "pcm_s16le"}, 0},
      {"twenty_four.opus", 24, {"-c:a", "libopus", "-mapping_family", "255", "-b:a", "256k"}, 2048},
      {"twenty_four.ogg", 24, {"-c:a", "libopus", "-mapping_family", "255", "-b:a", "256k"}, 2048},
      {"nine.wav", 9, {"-c:a", "pcm_s16le"}, 0},
  };
  for (const Case& c : cases) {
    make_many_channel_file(c.path, c.channels, c.encoder);
    const InProcessDecode decoded = decode_in_process(c.path);
    const size_t judge = program_frames(c.path, c.channels);
    const size_t frames = decoded.pcm.size() / 2;
    EXPECT_NEAR(static_cast<double>(frames), static_cast<double>(judge), static_cast<double>(c.frame_tolerance + 4))
        << c.path;
    ASSERT_GT(frames, 8820u) << c.path << decoded.log;
    for (const int side : {0, 1}) {
      const auto tone = audio_fixture::measure_tone(decoded.pcm, side, 4410, frames - 8820);
      EXPECT_NEAR(tone.amplitude, 0.5, 0.5 * 0.05) << c.path << " side " << side;
      EXPECT_GT(tone.energy_share, 0.95) << c.path << " side " << side;
    }
  }
}

// Samples FFmpeg's own decoder gives for a file, as its probing tool counts
// them frame by frame (every damaged packet skipped, nothing resampled).
size_t probe_tool_samples(const std::string& path) {
  const auto child = duv_test::run_child({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                          "frame=nb_samples", "-of", "csv=p=0", path},
                                         std::chrono::seconds(60));
  EXPECT_EQ(child.exit_code, 0) << path;
  size_t total = 0;
  std::istringstream lines(child.stdout_text);
  for (std::string line; std::getline(lines, line);) total += line.empty() ? 0 : std::stoul(line);
  return total;
}

// 2 KB of damage from a frame's start in the middle of a FLAC file: the parser
// merges the damaged frame with those after it, the decoder fails on it once
// and then decodes the rest of that packet. That costs the damaged frame, not
// the rest of the file, and the skip is told once.
TEST_F(MediaReaderHostileStreams, ADamagedPacketIsSkippedAndTheFilePlaysToItsEnd) {
  ASSERT_TRUE(audio_fixture::make_tone_file("tone.flac", 10.0, 44100, 2,
                                            {"-af", "aeval=val(0)+0.01*random(0)|val(1)", "-c:a", "flac"}));
  {
    std::fstream file("tone.flac", std::ios::binary | std::ios::in | std::ios::out);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t frame_start = bytes.find("\xff\xf8", bytes.size() / 2);
    ASSERT_NE(frame_start, std::string::npos);
    file.seekp(static_cast<std::streamoff>(frame_start));
    const std::string damage(2048, '\xa5');
    file.write(damage.data(), static_cast<std::streamsize>(damage.size()));
  }
  const size_t judge = probe_tool_samples("tone.flac");
  ASSERT_GT(judge, 400000u) << "FFmpeg's decoder goes on past the damage";
  const InProcessDecode decoded = decode_in_process("tone.flac");
  // Within one FLAC packet (4608 frames) of what FFmpeg's decoder gives.
  EXPECT_NEAR(static_cast<double>(decoded.pcm.size() / 2), static_cast<double>(judge), 4608.0) << decoded.log;
  EXPECT_EQ(decoded.log.find("READ_FAIL"), std::string::npos) << decoded.log;
  const size_t note = decoded.log.find("duVUrav WIP016E_MEDIA_DAMAGED_PACKET_SKIPPED: first_damage_hns=");
  ASSERT_NE(note, std::string::npos) << decoded.log;
  EXPECT_EQ(decoded.log.find("DAMAGED_PACKET_SKIPPED", note + 40), std::string::npos) << "told once: " << decoded.log;
  EXPECT_NE(decoded.log.find("duVUrav WIP016E_MEDIA_DAMAGED_PACKETS_TOTAL: skipped_packets="), std::string::npos);
}

// A file that declares 10 Hz turns each of its samples into 4410 output
// frames: one delivery stays bounded, and the whole decode still matches.
TEST_F(MediaReaderHostileStreams, ATinyDeclaredRateGivesBoundedDeliveries) {
  ASSERT_TRUE(audio_fixture::make_tone_file("slow.flac", 60.0, 10, 2, {"-c:a", "flac"}));
  const InProcessDecode decoded = decode_in_process("slow.flac");
  EXPECT_LE(decoded.largest_delivery_frames, 16384u);
  EXPECT_NEAR(static_cast<double>(decoded.pcm.size() / 2), static_cast<double>(program_frames("slow.flac", 2)), 64.0);
}

void put_text(std::vector<uint8_t>& bytes, std::string_view text) { bytes.insert(bytes.end(), text.begin(), text.end()); }

void put_le32(std::vector<uint8_t>& bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A RIFF header (its size left zero, as a stream writer leaves it) and the
// format chunk of 16-bit stereo PCM at the given rate; the caller adds chunks.
std::vector<uint8_t> stereo_pcm16_wav_head(uint32_t rate) {
  std::vector<uint8_t> wav;
  put_text(wav, "RIFF");
  put_le32(wav, 0);
  put_text(wav, "WAVEfmt ");
  put_le32(wav, 16);
  wav.insert(wav.end(), {1, 0, 2, 0});
  put_le32(wav, rate);
  put_le32(wav, rate * 4);
  wav.insert(wav.end(), {4, 0, 16, 0});
  return wav;
}

// A rate field claiming 544 MHz (found by fuzzing): the reader refuses to
// convert it with a failure line, instead of building a resampling filter of
// most of a gigabyte first.
TEST_F(MediaReaderHostileStreams, AnAbsurdDeclaredRateFailsWithoutAHugeConverter) {
  std::vector<uint8_t> wav = stereo_pcm16_wav_head(544502084);
  put_text(wav, "data");
  put_le32(wav, 8192);
  wav.resize(wav.size() + 8192, 1);
  audio_fixture::write_bytes("fast.wav", wav);
  const InProcessDecode decoded = decode_in_process("fast.wav");
  EXPECT_TRUE(decoded.pcm.empty());
  EXPECT_NE(decoded.log.find("duVUrav WIP016E_MEDIA_FOUNDATION_READ_FAIL: "), std::string::npos) << decoded.log;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  EXPECT_LT(usage.ru_maxrss, 600L * 1024) << "peak resident kilobytes of the test process";
}

// Kilobytes of one "Vm..." line of this process's status.
long status_kilobytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}

// A WAV whose INFO list, after its audio, claims a 256 MB artist tag holding
// a few bytes (found by fuzzing). The library takes a tag's size at its word
// and zeroes a block that size while probing; the reader keeps that from
// happening, and the file still plays all its audio.
TEST_F(MediaReaderHostileStreams, AnOversizedMetadataTagDoesNotTakeHundredsOfMegabytes) {
  constexpr uint32_t kFrames = 4410;
  constexpr uint32_t kClaimedTagBytes = 256u << 20;
  std::vector<uint8_t> wav = stereo_pcm16_wav_head(44100);
  put_text(wav, "data");
  put_le32(wav, kFrames * 4);
  for (uint32_t i = 0; i < kFrames * 2; ++i) {
    const auto sample = static_cast<uint16_t>((i / 2) % 100 * 300);
    wav.insert(wav.end(), {static_cast<uint8_t>(sample), static_cast<uint8_t>(sample >> 8)});
  }
  put_text(wav, "LIST");
  put_le32(wav, 4 + 8 + kClaimedTagBytes);
  put_text(wav, "INFOIART");
  put_le32(wav, kClaimedTagBytes);
  put_text(wav, "artist");
  audio_fixture::write_bytes("tagged.wav", wav);

  {
    std::ofstream reset_peak("/proc/self/clear_refs");
    reset_peak << "5";
  }
  const long resident_before = status_kilobytes("VmRSS:");
  const InProcessDecode decoded = decode_in_process("tagged.wav");
  const long peak_rise = status_kilobytes("VmHWM:") - resident_before;
  EXPECT_LT(peak_rise, 64L * 1024) << "peak resident kilobytes gained while the file was opened and played";
  EXPECT_EQ(decoded.pcm.size() / 2, program_frames("tagged.wav", 2)) << decoded.log;
  EXPECT_EQ(decoded.pcm.size() / 2, kFrames) << decoded.log;
}

// The bound on the library's blocks holds for the whole process once a file
// has been opened: converting a long PCM file afterwards (the WAV helper's
// route) must not need a block beyond it, and gives every frame.
TEST_F(MediaReaderHostileStreams, ALongConversionStaysWithinTheLibraryBound) {
  ASSERT_TRUE(audio_fixture::make_tone_file("short.wav", 0.1, 44100, 2, {}));
  ASSERT_NE(open_media_reader("short.wav").reader, nullptr);
  constexpr size_t kSeconds = 400;
  std::vector<int16_t> tone(kSeconds * 48000 * 2);
  for (size_t i = 0; i < tone.size() / 2; ++i) {
    tone[2 * i] = tone[2 * i + 1] = static_cast<int16_t>(16384.0 * std::sin(2.0 * M_PI * 1000.0 * i / 48000.0));
  }
  const std::vector<int16_t> converted = convert_pcm16_to_output_format(tone, 48000, 2);
  const size_t frames = converted.size() / 2;
  EXPECT_NEAR(static_cast<double>(frames), kSeconds * 44100.0, 64.0);
  ASSERT_GT(frames, 44100u);
  for (const size_t from : {size_t{4410}, frames / 2, frames - 44100}) {
    const auto measured = audio_fixture::measure_tone(converted, 1, from, 22050);
    EXPECT_NEAR(measured.amplitude, 0.5, 0.01) << "from frame " << from;
  }
}

}  // namespace
