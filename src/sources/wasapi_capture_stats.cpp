#include "sources/wasapi_capture_stats.h"

#include "sources/wasapi_capture_config.h"

namespace {

constexpr int kReadTries = 8;
// The writer's first increment (acquire) keeps the field stores after it and
// its last (release) keeps them before it; the reader loads every field with
// acquire, so its second look at the sequence comes after all of them.
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr auto kAcquire = std::memory_order_acquire;

}  // namespace

void publish_wasapi_capture_stats(WasapiCaptureStatsShared& stats, const WasapiStatsUpdate& update,
                                  const std::string& endpoint_id, const std::string& endpoint_name) {
  stats.sequence.fetch_add(1, std::memory_order_acq_rel);
  stats.source_generation.store(update.source_generation, kRelaxed);
  stats.endpoint_generation.store(update.endpoint_generation, kRelaxed);
  stats.device_position.store(update.device_position, kRelaxed);
  stats.wasapi_qpc_100ns.store(update.qpc_100ns, kRelaxed);
  stats.wasapi_qpc_us.store(update.qpc_100ns / 10, kRelaxed);
  stats.buffer_frames.store(update.packet_frames, kRelaxed);
  stats.capture_flags.store(update.flags, kRelaxed);
  stats.endpoint_state.store(update.endpoint_state, kRelaxed);
  stats.last_hresult.store(update.result_code, kRelaxed);
  stats.source_epoch_first_block.store(update.first_block, kRelaxed);
  stats.original_frames_total.fetch_add(update.packet_frames, kRelaxed);
  stats.resampled_frames_total.fetch_add(update.delivered_frames, kRelaxed);
  if ((update.flags & qom::kBufferFlagDataDiscontinuity) != 0) stats.discontinuity_count.fetch_add(1, kRelaxed);
  if ((update.flags & qom::kBufferFlagSilent) != 0) stats.silent_buffer_count.fetch_add(1, kRelaxed);
  {
    const std::lock_guard lock(stats.text_mutex);
    stats.endpoint_id = endpoint_id;
    stats.endpoint_name = endpoint_name;
  }
  stats.sequence.fetch_add(1, std::memory_order_release);
}

WasapiCaptureStats read_wasapi_capture_stats(WasapiCaptureStatsShared& stats) {
  WasapiCaptureStats copy;
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    const uint64_t before = stats.sequence.load(std::memory_order_acquire);
    if ((before & 1) != 0) continue;
    copy.sequence = before;
    copy.source_generation = stats.source_generation.load(kAcquire);
    copy.endpoint_generation = stats.endpoint_generation.load(kAcquire);
    copy.device_position = stats.device_position.load(kAcquire);
    copy.wasapi_qpc_100ns = stats.wasapi_qpc_100ns.load(kAcquire);
    copy.wasapi_qpc_us = stats.wasapi_qpc_us.load(kAcquire);
    copy.original_frames_total = stats.original_frames_total.load(kAcquire);
    copy.resampled_frames_total = stats.resampled_frames_total.load(kAcquire);
    copy.graph_submitted_frames_total = stats.graph_submitted_frames_total.load(kAcquire);
    copy.discontinuity_count = stats.discontinuity_count.load(kAcquire);
    copy.silent_buffer_count = stats.silent_buffer_count.load(kAcquire);
    copy.buffer_frames = stats.buffer_frames.load(kAcquire);
    copy.capture_flags = stats.capture_flags.load(kAcquire);
    copy.endpoint_state = stats.endpoint_state.load(kAcquire);
    copy.last_hresult = stats.last_hresult.load(kAcquire);
    copy.source_epoch_first_block = stats.source_epoch_first_block.load(kAcquire);
    {
      const std::lock_guard lock(stats.text_mutex);
      copy.endpoint_id = stats.endpoint_id;
      copy.endpoint_name = stats.endpoint_name;
    }
    if (stats.sequence.load(kAcquire) == before) {
      copy.snapshot_consistent = true;
      return copy;
    }
  }
  copy.snapshot_consistent = false;
  return copy;
}

WasapiCaptureStats read_wasapi_capture_stats() { return read_wasapi_capture_stats(g_wasapi_capture_stats); }

// Counting bytes: unchanged when it fits; for n > 7 the first n/2 - 2 bytes,
// "..." and the last n/2 bytes (one byte more than n for even n, which the
// health line's column width allows for); for n <= 7 the first n bytes. A
// multi-byte character may be cut.
std::string ellipsize_middle(const std::string& text, size_t n) {
  if (n >= text.size()) return text;
  if (n <= 7) return text.substr(0, n);
  return text.substr(0, n / 2 - 2) + "..." + text.substr(text.size() - n / 2);
}
