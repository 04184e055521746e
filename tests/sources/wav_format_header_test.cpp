// The WAV format check that decides whether a file is read directly: a walk
// over the chunk headers of the file's head, in memory, that gives up on a
// file whose format hides further in (it then goes to the decoder program)
// instead of seeking from chunk to chunk through the whole file. What a file
// declares is read on past the head, block by block, for RIFF and RF64 alike.
#include <gtest/gtest.h>

#include <fstream>

#include "support/audio_file_fixture.h"
#include "sources/wav_format_header.h"
#include "sources/whole_file_decode.h"

namespace {

using audio_fixture::put_le;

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

// An RF64 head with its "ds64" chunk: the RIFF size, the data size and the sample count in 64 bits.
std::vector<uint8_t> rf64_head(uint64_t data_bytes) {
  std::vector<uint8_t> out = {'R', 'F', '6', '4', 0xff, 0xff, 0xff, 0xff, 'W', 'A', 'V', 'E', 'd', 's', '6', '4'};
  put_le(out, 28, 4);
  for (const uint64_t value : {uint64_t{0}, data_bytes, uint64_t{0}}) {
    put_le(out, static_cast<uint32_t>(value), 4);
    put_le(out, static_cast<uint32_t>(value >> 32), 4);
  }
  put_le(out, 0, 4);  // an empty table of other chunks' sizes
  return out;
}

void add_empty_chunks(std::vector<uint8_t>& out, size_t count) {
  for (size_t i = 0; i < count; ++i) add_chunk(out, "JUNK", 0, 0);
}

// A file's bytes and what its walk must find.
struct WavCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool is_wave;
  uint16_t channels;
  bool has_data;
  uint64_t data_bytes;
};

TEST(WavFormatHeader, TheWalkFindsTheFormatAndDataInTheHeadAndGivesUpBeyondIt) {
  std::vector<WavCase> cases;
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
    add_empty_chunks(b, kWavHeadBytes / 8);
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
  for (const WavCase& c : cases) {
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
  add_empty_chunks(b, 1048576);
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

// What the file declares is read on past the head: behind a large chunk, a
// flood of empty chunks or in an RF64 file, whose data size is in its "ds64"
// chunk. Sizes that run past the file end the walk where they stand.
TEST(WavFormatHeader, TheWholeFileWalkReadsOnPastTheHeadForRiffAndRf64) {
  const duv_test::ScopedTempCwd dir;
  std::vector<WavCase> cases;
  {
    auto b = riff_head();
    add_chunk(b, "LIST", 3 << 20, 3 << 20);  // a large picture, say
    add_fmt(b, 1, 48000);
    add_chunk(b, "data", 96000, 0);
    cases.push_back({"riff_format_behind_a_large_chunk", b, true, 1, true, 96000});
  }
  {
    auto b = riff_head();
    add_empty_chunks(b, 3 * kWavHeadBytes / 8 + 5);
    add_fmt(b, 1, 44100);
    add_chunk(b, "data", 88200, 0);
    cases.push_back({"riff_format_behind_a_flood", b, true, 1, true, 88200});
  }
  {
    auto b = rf64_head(6000000000);
    add_fmt(b, 2, 44100);
    add_chunk(b, "data", 0xffffffff, 16);
    cases.push_back({"rf64_data_size_in_ds64", b, true, 2, true, 6000000000});
  }
  {
    auto b = rf64_head(1764000);
    add_empty_chunks(b, 2 * kWavHeadBytes / 8);
    add_fmt(b, 2, 44100);
    add_chunk(b, "data", 0xffffffff, 16);
    cases.push_back({"rf64_format_behind_a_flood", b, true, 2, true, 1764000});
  }
  {
    auto b = riff_head();
    add_chunk(b, "JUNK", 0xfffffff0, 8);  // runs past the end of the file
    add_fmt(b, 2, 44100);
    cases.push_back({"chunk_past_the_end", b, true, 0, false, 0});
  }
  {
    auto b = rf64_head(0);
    add_fmt(b, 2, 44100);
    add_chunk(b, "data", 0xffffffff, 16);
    cases.push_back({"rf64_empty_data", b, true, 2, true, 0});
  }
  for (const WavCase& c : cases) {
    const std::string path = std::string(c.name) + ".wav";
    audio_fixture::write_bytes(path, c.bytes);
    const WavFormatHeader h = read_wav_format_header(path, nullptr, WavReach::WholeFile);
    EXPECT_EQ(h.is_wave, c.is_wave) << c.name;
    EXPECT_EQ(h.channels, c.channels) << c.name;
    EXPECT_EQ(h.has_data, c.has_data) << c.name;
    EXPECT_EQ(h.data_bytes, c.data_bytes) << c.name;
    // The head alone gives up on what lies past its first megabyte.
    if (c.bytes.size() > kWavHeadBytes + 1024) {
      EXPECT_EQ(read_wav_format_header(path).channels, 0) << c.name;
    }
  }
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
