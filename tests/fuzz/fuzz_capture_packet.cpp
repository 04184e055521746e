// A captured packet from the sound server through the conversion, the
// streaming resampler (the packet cut in two) and the gain, under any format
// description, channel map and frame count: the output is always stereo, never longer than
// the frames allow, and every sample stays within 16 bits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/pcm_resampler.h"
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
  CaptureMixFormat format{header.tag,  header.channels,  header.from_rate,
                          header.bits, header.extension, static_cast<CaptureSubformat>(header.subformat % 4), {}};
  // A channel map of (up to) one position per channel, read from the packet's first bytes.
  if ((header.subformat & 4) != 0) {
    const size_t mapped = std::min<size_t>({size - sizeof header, header.channels, 64});
    for (size_t i = 0; i < mapped; ++i) {
      format.positions.push_back(
          static_cast<SpeakerPosition>(data[sizeof header + i] % (static_cast<int>(SpeakerPosition::Other) + 1)));
    }
  }
  const uint32_t frames = header.frames % 8192u;  // a device packet's size at most
  const std::span<const uint8_t> packet(data + sizeof header, size - sizeof header);
  std::vector<int16_t> block = convert_capture_packet_to_pcm16(packet, frames, &format, header.flags);
  if (block.size() % 2 != 0 || block.size() > size_t{frames} * 2) __builtin_trap();
  // Rates of real devices keep one run's output small.
  const PcmResamplerPtr resampler =
      open_pcm_resampler(8000 + header.from_rate % 184001, 8000 + header.to_rate % 184001);
  if (!resampler) return 0;
  const size_t half = block.size() / 4 * 2;
  std::vector<int16_t> converted;
  for (const std::span<const int16_t> part : {std::span(block).first(half), std::span(block).subspan(half)}) {
    if (!resample_pcm(*resampler, part, converted) || converted.size() % 2 != 0) __builtin_trap();
    apply_capture_gain(converted, header.gain);
  }
  return 0;
}
