#include <algorithm>

#include "platform/pcm_resampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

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
  const int in_frames = static_cast<int>(input.size() / 2);
  if (in_frames == 0) return true;  // no input would flush the filter's tail
  const int capacity = swr_get_out_samples(resampler.context, in_frames);
  if (capacity < 0) return false;
  output.resize(2 * static_cast<size_t>(capacity) + 2);
  auto* out = reinterpret_cast<uint8_t*>(output.data());
  const auto* in = reinterpret_cast<const uint8_t*>(input.data());
  const int made = swr_convert(resampler.context, &out, capacity + 1, &in, in_frames);
  if (made < 0) {
    output.clear();
    return false;
  }
  output.resize(2 * static_cast<size_t>(made));
  return true;
}
