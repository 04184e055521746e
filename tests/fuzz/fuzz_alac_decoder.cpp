// The ALAC decoder object on arbitrary packets. The first byte picks the
// stream (stereo or mono cookie, 352 or 4096 frames) and how much room the
// output has; the rest is the packet. ASan catches any write past that room.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "alac/codec/alac_config.h"
#include "alac/codec/alac_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t options = data[0];
  AlacSpecificConfig config;
  config.frame_length = (options & 1) != 0 ? 4096 : 352;
  config.bit_depth = 16;
  config.pb = 40;
  config.mb = 10;
  config.kb = (options & 2) != 0 ? 14 : static_cast<uint8_t>(options >> 3);
  config.num_channels = (options & 4) != 0 ? 1 : 2;
  config.max_run = 255;
  config.sample_rate = 44100;
  uint8_t cookie[kAlacConfigBytes];
  alac_config_write(config, cookie);
  AlacDecoder decoder;
  if (alac_decoder_init(decoder, cookie, sizeof cookie) != 0) return 0;
  const uint32_t channels = config.num_channels;
  const uint32_t max_frames = config.frame_length - ((options & 0x30) != 0 ? (options & 0x30) : 0);
  // Exactly the room promised, so that ASan sees the first byte past it.
  std::vector<int16_t> out(size_t{max_frames} * channels);
  uint32_t frames = 0;
  (void)alac_decoder_decode(decoder, data + 1, size - 1, out.data(), max_frames, channels, &frames);
  return 0;
}
