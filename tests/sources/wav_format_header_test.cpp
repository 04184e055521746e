// The WAV format check that decides whether a file is read directly: a walk
// over the chunk headers of the file's head, in memory, that gives up on a
// file whose format hides further in (it then goes to the decoder program)
// instead of seeking from chunk to chunk through the whole file.
#include <gtest/gtest.h>

#include <fstream>

#include "support/audio_file_fixture.h"
#include "sources/wav_pcm16_reader.h"
#include "sources/whole_file_decode.h"

namespace {

void put_le(std::vector<uint8_t>& out, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void add_chunk(std::vector<uint8_t>& out, const std::string& id, uint32_t declared_size, size_t body_bytes) {
  out.insert(out.end(), id.begin(), id.end());
  put_le(out, declared_size, 4);
  out.insert(out.end(), body_bytes + (body_bytes & 1), 0);
}

// A PCM16 format chunk body.
void add_fmt(std::vector<uint8_t>& out, uint16_t channels, uint32_t rate) {
  out.insert(out.end(), {'f', 'm', 't', ' '});
  put_le(out, 16, 4);
  put_le(out, 1, 2);
  put_le(out, channels, 2);
  put_le(out, rate, 4);
  put_le(out, rate * channels * 2, 4);
  put_le(out, channels * 2u, 2);
  put_le(out, 16, 2);
}

std::vector<uint8_t> riff_head() { return {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}; }

TEST(WavFormatHeader, TheWalkFindsTheFormatAndDataInTheHeadAndGivesUpBeyondIt) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool is_wave;
    uint16_t channels;
    bool has_data;
    uint64_t data_bytes;
  };
  std::vector<Case> cases;
  {
    auto b = riff_head();
    add_fmt(b, 2, 44100);
    add_chunk(b, "data", 4000000, 16);  // its body runs on past the head
    cases.push_back({"format_then_data", b, true, 2, true, 4000000});
  }
  {
    auto b = riff_head();
    add_chunk(b, "LIST", 7, 7);  // odd: one pad byte follows
    add_chunk(b, "data", 8, 8);
    add_fmt(b, 1, 22050);
    cases.push_back({"data_before_format_after_an_odd_chunk", b, true, 1, true, 8});
  }
  {
    auto b = riff_head();
    for (size_t i = 0; i < kWavHeadBytes / 8; ++i) add_chunk(b, "JUNK", 0, 0);
    add_fmt(b, 2, 44100);
    add_chunk(b, "data", 16, 16);
    cases.push_back({"format_behind_a_head_full_of_empty_chunks", b, true, 0, false, 0});
  }
  {
    auto b = riff_head();
    add_chunk(b, "fmt ", 12, 12);
    cases.push_back({"format_chunk_too_short", b, true, 0, false, 0});
  }
  {
    std::vector<uint8_t> b = {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    add_fmt(b, 2, 44100);
    cases.push_back({"not_riff", b, false, 0, false, 0});
  }
  for (const Case& c : cases) {
    const WavFormatHeader h = parse_wav_format_header(c.bytes);
    EXPECT_EQ(h.is_wave, c.is_wave) << c.name;
    EXPECT_EQ(h.channels, c.channels) << c.name;
    EXPECT_EQ(h.has_data, c.has_data) << c.name;
    EXPECT_EQ(h.data_bytes, c.data_bytes) << c.name;
  }
}

// A million empty chunks before the format (8 MB): the check once walked them
// all, seeking for each, before the direct read (seconds; ten million took
// most of a minute, and held the Stop that waited on it). The file now goes
// to the decoder program, here one that fails, and then to the WAV helper,
// which reads it whole in memory within the size bound.
TEST(WavFormatHeader, AWavWhoseFormatHidesBehindAMillionChunksGoesToTheDecoders) {
  const duv_test::ScopedTempCwd dir;
  auto b = riff_head();
  for (int i = 0; i < 1048576; ++i) add_chunk(b, "JUNK", 0, 0);
  add_fmt(b, 2, 44100);
  add_chunk(b, "data", 8, 0);
  b.insert(b.end(), {1, 0, 2, 0, 3, 0, 4, 0});
  audio_fixture::write_bytes("flooded.wav", b);
  EXPECT_EQ(read_wav_format_header("flooded.wav").channels, 0);
  const audio_fixture::ScopedFakeFfmpeg failing_decoder("exit 1");
  std::string log;
  const PreflightDecode decoded = audio_preflight_decode("flooded.wav", log);
  EXPECT_EQ(decoded.samples, (std::vector<int16_t>{1, 2, 3, 4}));
  EXPECT_EQ(log,
            "FFmpeg decode failed or returned no PCM. Check that ffmpeg.exe is on PATH and that the file is "
            "decodable.\nDecoded WAV PCM16 helper to 44.1 kHz stereo PCM16.\n");
}

TEST(WavFormatHeader, NothingIsReadOnceCancelled) {
  const duv_test::ScopedTempCwd dir;
  auto b = riff_head();
  add_fmt(b, 2, 44100);
  add_chunk(b, "data", 8, 8);
  audio_fixture::write_bytes("plain.wav", b);
  const std::atomic<bool> cancelled{true};
  EXPECT_EQ(read_wav_format_header("plain.wav").channels, 2);
  EXPECT_FALSE(read_wav_format_header("plain.wav", &cancelled).is_wave);
}

}  // namespace
