// The in-process decoder opens any file a user picks: every byte sequence,
// through format probing, demuxing, decoding and conversion, must give audio,
// an end or a failure, never a crash, a hang or unbounded memory, and no
// delivery larger than its bound. Each input is bounded in reads, so a long
// (or endless) stream only costs time up to that bound.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/media_reader.h"

extern "C" {
#include <libavutil/log.h>
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoders' complaints about damaged input are expected here by the thousand.
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/duv_fuzz_media_" + std::to_string(getpid());
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  // The probe that routes a file and sizes its decode reads the same headers.
  (void)probe_media_file(path);
  MediaOpenOutcome opened = open_media_reader(path);
  if (!opened.reader) return 0;
  constexpr int kMaxReads = 4000;
  constexpr size_t kMaxDeliveryBytes = 16384 * kMediaOutputChannels * sizeof(int16_t);
  for (int i = 0; i < kMaxReads; ++i) {
    const MediaReadOutcome outcome = read_media_sample(*opened.reader);
    if (outcome.kind == MediaReadKind::EndOfStream || outcome.kind == MediaReadKind::Failed) break;
    if (outcome.bytes.size() > kMaxDeliveryBytes) std::abort();
    if (outcome.bytes.size() % (kMediaOutputChannels * sizeof(int16_t)) != 0) std::abort();
  }
  return 0;
}
