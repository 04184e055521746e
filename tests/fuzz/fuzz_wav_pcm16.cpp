// The WAV helper parses files that come from outside the program: every byte
// sequence must give either samples or an error text, never a crash or a read
// outside the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sources/wav_pcm16_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/duv_fuzz_wav_" + std::to_string(getpid()) + ".wav";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  const WavPcm16Data wav = read_wav_pcm16_file(path, 1 << 20);
  if (!wav.error.empty() && !wav.samples.empty()) std::abort();
  if (wav.samples.size() > size / 2) std::abort();
  // The format check before a direct read walks the same chunks from the
  // file's head alone, in memory: it must end, whatever sizes they claim,
  // and read the same from the bytes as from the file.
  const WavFormatHeader head = parse_wav_format_header({data, size});
  if (!head.is_wave && (head.channels != 0 || head.has_data)) std::abort();
  if (read_wav_format_header(path).channels != head.channels) std::abort();
  return 0;
}
