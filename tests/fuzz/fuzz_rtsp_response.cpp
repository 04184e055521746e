// The plain response reader over receiver bytes delivered in pieces whose
// sizes come from the input, and the reader of one decrypted response frame.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "control/rtsp_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::span<const uint8_t> rest(data + 1, size - 1);
  PlainResponseReader reader;
  std::string error;
  while (!rest.empty()) {
    const size_t n = rest.size() < piece ? rest.size() : piece;
    if (feed_plain_response(reader, rest.first(n), error) != RtspReadProgress::NeedMore) break;
    rest = rest.subspan(n);
  }
  RtspResponse framed;
  (void)parse_framed_response(std::span<const uint8_t>(data, size), framed, error);
  return 0;
}
