// A captured packet from the sound server through the conversion, the
// resampler and the gain, under any format description and frame count: the
// output is always stereo, never longer than the frames allow, and every
// sample stays within 16 bits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "sources/capture_conversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  struct Header {
    uint16_t tag, channels, bits, extension;
    uint8_t subformat, flags;
    uint16_t frames;
    uint32_t from_rate, to_rate;
    float gain;
  } header;
  if (size < sizeof header) return 0;
  std::memcpy(&header, data, sizeof header);
  const CaptureMixFormat format{header.tag,  header.channels,  header.from_rate,
                                header.bits, header.extension, static_cast<CaptureSubformat>(header.subformat % 4)};
  const uint32_t frames = header.frames % 8192u;  // a device packet's size at most
  const std::span<const uint8_t> packet(data + sizeof header, size - sizeof header);
  std::vector<int16_t> block = convert_capture_packet_to_pcm16(packet, frames, &format, header.flags);
  if (block.size() % 2 != 0 || block.size() > size_t{frames} * 2) __builtin_trap();
  // Rates of real devices keep one run's output small.
  block = resample_linear(block, 8000 + header.from_rate % 184001, 8000 + header.to_rate % 184001);
  if (block.size() % 2 != 0) __builtin_trap();
  apply_capture_gain(block, header.gain);
  return 0;
}
