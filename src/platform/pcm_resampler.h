#pragma once
// A streaming rate converter for interleaved signed 16-bit stereo: it keeps
// its filter state and fractional phase from one call to the next, so input
// cut into packets of any sizes comes out as if converted in one piece, and
// over any run the output holds to_rate / from_rate of the input's frames
// (less a constant filter delay). One thread at a time per converter.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct PcmResampler;
struct PcmResamplerDeleter {
  void operator()(PcmResampler* resampler) const noexcept;
};
using PcmResamplerPtr = std::unique_ptr<PcmResampler, PcmResamplerDeleter>;

// Null when the rates are 0 or the converter cannot be set up.
[[nodiscard]] PcmResamplerPtr open_pcm_resampler(uint32_t from_rate, uint32_t to_rate);
// The frames that `input` (interleaved stereo at the from-rate) completes, at
// the to-rate, replacing `output`'s contents; false (and `output` empty) on failure.
[[nodiscard]] bool resample_pcm(PcmResampler& resampler, std::span<const int16_t> input, std::vector<int16_t>& output);
