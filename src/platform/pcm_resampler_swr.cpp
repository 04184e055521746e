#include <algorithm>

#include "platform/pcm_resampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace {

// Frames given to the converter in one call. Its working buffers grow with
// the input of a call, and once a file has been opened the process bounds
// every block the library takes; a long input goes in pieces, which the
// converter's kept state joins seamlessly.
constexpr size_t kChunkFrames = 65536;

}  // namespace

struct PcmResampler {
  SwrContext* context = nullptr;
};

void PcmResamplerDeleter::operator()(PcmResampler* resampler) const noexcept {
  if (resampler == nullptr) return;
  swr_free(&resampler->context);
  delete resampler;
}

PcmResamplerPtr open_pcm_resampler(uint32_t from_rate, uint32_t to_rate) {
  if (from_rate == 0 || to_rate == 0) return nullptr;
  PcmResamplerPtr resampler(new PcmResampler);
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  if (swr_alloc_set_opts2(&resampler->context, &stereo, AV_SAMPLE_FMT_S16, static_cast<int>(to_rate), &stereo,
                          AV_SAMPLE_FMT_S16, static_cast<int>(from_rate), 0, nullptr) < 0) {
    return nullptr;
  }
  // Filtering in floating point with a long, steep filter: 16-bit
  // coefficients and the default length leave images and spurs near -90 dB.
  av_opt_set_sample_fmt(resampler->context, "internal_sample_fmt", AV_SAMPLE_FMT_FLTP, 0);
  av_opt_set_int(resampler->context, "filter_size", 64, 0);
  av_opt_set_int(resampler->context, "phase_shift", 12, 0);
  av_opt_set_double(resampler->context, "cutoff", 0.95, 0);
  av_opt_set_double(resampler->context, "kaiser_beta", 12.0, 0);
  if (swr_init(resampler->context) < 0) return nullptr;
  return resampler;
}

bool resample_pcm(PcmResampler& resampler, std::span<const int16_t> input, std::vector<int16_t>& output) {
  output.clear();
  // An empty input makes no call: no input would flush the filter's tail.
  for (size_t at = 0; at < input.size() / 2;) {
    const int frames = static_cast<int>(std::min<size_t>(kChunkFrames, input.size() / 2 - at));
    const int capacity = swr_get_out_samples(resampler.context, frames);
    if (capacity < 0) {
      output.clear();
      return false;
    }
    const size_t kept = output.size();
    output.resize(kept + 2 * static_cast<size_t>(capacity) + 2);
    auto* out = reinterpret_cast<uint8_t*>(output.data() + kept);
    const auto* in = reinterpret_cast<const uint8_t*>(input.data() + 2 * at);
    const int made = swr_convert(resampler.context, &out, capacity + 1, &in, frames);
    if (made < 0) {
      output.clear();
      return false;
    }
    output.resize(kept + 2 * static_cast<size_t>(made));
    at += static_cast<size_t>(frames);
  }
  return true;
}
