// The WAV helper parses files that come from outside the program: every byte
// sequence must give either samples or an error text, never a crash or a read
// outside the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sources/declared_audio.h"
#include "sources/wav_format_header.h"
#include "sources/wav_pcm16_reader.h"

namespace {

void write_file(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

bool same_declaration(const WavFormatHeader& a, const WavFormatHeader& b) {
  return a.is_wave == b.is_wave && a.format_tag == b.format_tag && a.channels == b.channels &&
         a.sample_rate == b.sample_rate && a.block_align == b.block_align && a.bits_per_sample == b.bits_per_sample &&
         a.has_data == b.has_data && a.data_bytes == b.data_bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/duv_fuzz_wav_" + std::to_string(getpid()) + ".wav";
  static const std::string far_path = "/tmp/duv_fuzz_wav_far_" + std::to_string(getpid()) + ".wav";
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  write_file(path, bytes);
  const WavPcm16Data wav = read_wav_pcm16_file(path, 1 << 20);
  if (!wav.error.empty() && !wav.samples.empty()) std::abort();
  if (wav.samples.size() > size / 2) std::abort();
  // The format check before a direct read walks the same chunks from the
  // file's head alone, in memory: it must end, whatever sizes they claim,
  // and read the same from the bytes as from the file.
  const WavFormatHeader head = parse_wav_format_header({data, size});
  if (!head.is_wave && (head.channels != 0 || head.has_data)) std::abort();
  if (read_wav_format_header(path).channels != head.channels) std::abort();
  // What the file declares is read on past the head, block by block: the
  // same chunks behind a padding chunk of a megabyte must declare the same.
  if (size < 12) return 0;
  std::string far = bytes.substr(0, 12) + "JUNK";
  for (int i = 0; i < 4; ++i) far.push_back(static_cast<char>((kWavHeadBytes >> (8 * i)) & 0xff));
  far += std::string(kWavHeadBytes, '\0') + bytes.substr(12);
  write_file(far_path, far);
  const WavFormatHeader near_walk = read_wav_format_header(path, nullptr, WavReach::WholeFile);
  const WavFormatHeader far_walk = read_wav_format_header(far_path, nullptr, WavReach::WholeFile);
  if (!same_declaration(near_walk, far_walk)) std::abort();
  // A length is declared only by a data size that says one: 0 is what a
  // writer that could not seek back leaves, and says nothing.
  if (near_walk.is_wave) {
    const DeclaredFrames declared = declared_output_frames(path);
    if (!declared.audio) std::abort();
    if (declared.frames && (!near_walk.has_data || near_walk.data_bytes == 0)) std::abort();
  }
  return 0;
}
