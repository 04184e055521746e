#include "pipeline/buffered_fifo_worker.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <vector>

#include "alac/alac_lane_packets.h"
#include "core/clock.h"
#include "core/env.h"
#include "core/log.h"
#include "pipeline/ddr_cache.h"
#include "pipeline/lane_drop_log.h"
#include "pipeline/packet_handover.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr uint64_t kPacketSamples = 2 * kPacketFrames;

struct BufferedWorker {
  StreamHandle& h;
  uint64_t send_queue_cap = 256;
  uint64_t per_pass_accel = 64;
  uint64_t per_pass_run = 4;
  uint64_t soft_cap_frames = 705600;
  AlacLaneEncoder* encoder = nullptr;
  std::deque<int16_t> fifo;
  BufferedSenderState state = BufferedSenderState::Priming;
  uint64_t preroll_frames_encoded = 0;
  uint64_t fifo_ingress_frames = 0, encoded_packets = 0, padded_packets = 0, backpressure_waits = 0;
  LaneDropLog lane_drops;
};

struct Pass {
  std::deque<PcmBlock> blocks;
  float gain = 1.0f;
  bool flush = false;
  bool stop = false;
  // Nothing waits before the worker (pcm_queue and the translator's batch are
  // empty): only then may a drain pad the last partial packet or end.
  bool upstream_empty = false;
  bool discard = false;  // a user's stop or a rebuild: what the FIFO holds is not sent
};

uint64_t fifo_frames(const BufferedWorker& w) { return w.fifo.size() / 2; }

bool nothing_upstream(const StreamHandle& h) {
  return h.pcm_queue.empty() && h.translator_batch_frames == 0 && h.homepod_queue.empty();
}

void set_state(BufferedWorker& w, BufferedSenderState next, const char* reason) {
  if (next == w.state) return;
  hot_path_trace_sink(std::string("qoT103 BUFFERED_SENDER_STATE: from=") + buffered_sender_state_name(w.state) +
                      " to=" + buffered_sender_state_name(next) + " reason=" + (reason ? reason : "unknown") +
                      " fifo_frames=" + std::to_string(fifo_frames(w)) + " encoded_packets=" +
                      std::to_string(w.encoded_packets) + " no_live_ddr=true no_asrc=true no_overwrite=true");
  w.state = next;
}

void publish_fifo(BufferedWorker& w) {
  LiveCachePublished& p = w.h.live;
  const uint64_t frames = fifo_frames(w);
  p.ddr_cache_frames.store(frames, kRelaxed);
  p.ddr_target_frames.store(kPacketFrames, kRelaxed);
  p.ddr_error_frames.store(static_cast<int64_t>(frames) - static_cast<int64_t>(kPacketFrames), kRelaxed);
  p.ddr_ratio.store(1000000, kRelaxed);
  p.ddr_ratio_target.store(1000000, kRelaxed);
  for (std::atomic<uint64_t>* f : {&p.ddr_underflow_packets, &p.ddr_continuity_packets, &p.ddr_overwritten_frames}) {
    f->store(0, kRelaxed);
  }
  for (std::atomic<uint32_t>* f : {&p.ddr_target_ms, &p.ddr_low_streak, &p.ddr_critical_streak}) f->store(0, kRelaxed);
}

Pass take_pass(BufferedWorker& w) {
  Pass pass;
  StreamHandle& h = w.h;
  std::unique_lock<std::mutex> lock(h.mutex);
  // A drain's last partial packet is due as soon as nothing more can join
  // it, not only at the stop: the translator's pass that lands the last
  // batch signals worker_cv.
  h.worker_cv.wait(lock, [&] {
    return h.pipeline_stop || h.flush_requested || !h.homepod_queue.empty() || fifo_frames(w) >= kPacketFrames ||
           (w.state == BufferedSenderState::Draining && !w.fifo.empty() && nothing_upstream(h));
  });
  pass.gain = h.volume_gain;
  pass.blocks.swap(h.homepod_queue);
  h.homepod_block_infos.clear();
  uint64_t taken = 0;
  for (const PcmBlock& b : pass.blocks) taken += b.size() / 2;
  h.homepod_queue_frames -= std::min(taken, h.homepod_queue_frames);
  // The taken frames count as the FIFO's from here on, so that the producer's
  // hold-back never sees them in neither place.
  h.live.ddr_cache_frames.store(fifo_frames(w) + taken, kRelaxed);
  pass.flush = h.flush_requested;
  h.flush_requested = false;
  pass.stop = h.pipeline_stop;
  pass.discard = h.discard_queued;
  pass.upstream_empty = nothing_upstream(h);
  return pass;
}

void append_block(BufferedWorker& w, const PcmBlock& block) {
  if (block.empty()) return;
  const uint64_t frames = block.size() / 2;
  if (fifo_frames(w) + frames > w.soft_cap_frames) {
    ++w.backpressure_waits;
    hot_path_trace_sink("qoT103 BUFFERED_FIFO_CAP_WARNING: fifo_frames=" + std::to_string(fifo_frames(w)) +
                        " incoming_frames=" + std::to_string(frames) + " fifo_cap_frames=" +
                        std::to_string(w.soft_cap_frames) +
                        " action=accept_for_now_no_overwrite_source_should_slow_down");
  }
  w.fifo.insert(w.fifo.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(2 * frames));
  w.fifo_ingress_frames += frames;
}

void hand_over(BufferedWorker& w, std::vector<EncodedAlacPacket>& packets) {
  const HandedOver handed = hand_over_encoded_packets(
      w.h, packets, "T103_ALAC352_FRAME_CONTRACT_GUARD_DROP: ",
      " expected=352 action=drop_non_352_packet_before_RTP rtp_jumbo_forbidden=true");
  if (handed.dropped != 0) hot_path_trace_sink("qoT103 T103_ALAC352_FRAME_CONTRACT_GUARD_DROP");
  w.encoded_packets += handed.queued;
  if (w.state != BufferedSenderState::AcceleratedPreroll) return;
  w.preroll_frames_encoded += handed.queued * kPacketFrames;
  uint32_t preroll = 0;
  {
    std::lock_guard<std::mutex> lock(w.h.mutex);
    preroll = w.h.t103_preroll_frames;
  }
  if (preroll != 0 && w.preroll_frames_encoded >= preroll) {
    set_state(w, BufferedSenderState::Running, "accelerated_preroll_encoded");
  }
}

enum class ProductionEnd { QueueFull, Done, Discarded };

ProductionEnd produce(BufferedWorker& w, const Pass& pass, bool draining) {
  const uint64_t budget = w.state == BufferedSenderState::AcceleratedPreroll ? w.per_pass_accel : w.per_pass_run;
  std::vector<int16_t> packet(kPacketSamples);
  for (uint64_t i = 0;; ++i) {
    {
      std::lock_guard<std::mutex> lock(w.h.mutex);
      if (w.h.discard_queued) return ProductionEnd::Discarded;
      if (w.h.packet_queue.size() >= w.send_queue_cap) {
        ++w.backpressure_waits;
        return ProductionEnd::QueueFull;
      }
    }
    if (fifo_frames(w) < kPacketFrames) {
      // Padding while blocks are still on their way would put silence inside the audio.
      if (!draining || w.fifo.empty() || !(pass.stop || pass.upstream_empty)) return ProductionEnd::Done;
      w.fifo.resize(kPacketSamples, 0);
      ++w.padded_packets;
    }
    if (i >= budget && !draining) return ProductionEnd::Done;
    std::copy(w.fifo.begin(), w.fifo.begin() + kPacketSamples, packet.begin());
    w.fifo.erase(w.fifo.begin(), w.fifo.begin() + kPacketSamples);
    publish_fifo(w);
    {
      std::lock_guard<std::mutex> lock(w.h.mutex);
      mark_render_extension_proof_removed(w.h);
    }
    std::vector<EncodedAlacPacket> packets;
    if (w.encoder != nullptr) packets = encode_alac_lane_packets(w.encoder, std::span<const int16_t>(packet), pass.gain);
    log_lane_drops(w.lane_drops, w.encoder, monotonic_us());
    if (packets.empty()) {
      hot_path_trace_sink("qoT103 BUFFERED_ALAC_ENCODE_EMPTY: backend=" +
                          (w.encoder != nullptr ? w.encoder->backend : std::string("null_encoder")) +
                          " last_error=" + (w.encoder != nullptr ? w.encoder->last_error : std::string("null")));
      return ProductionEnd::Done;
    }
    hand_over(w, packets);
  }
}

void discard_fifo(BufferedWorker& w) {
  hot_path_trace_sink("qoT103 BUFFERED_FIFO_DISCARDED_ON_STOP: fifo_frames=" + std::to_string(fifo_frames(w)) +
                      " encoded_packets=" + std::to_string(w.encoded_packets));
  w.fifo.clear();
  publish_fifo(w);
}

void run_passes(BufferedWorker& w) {
  for (;;) {
    const Pass pass = take_pass(w);
    for (const PcmBlock& block : pass.blocks) append_block(w, block);
    // Published once the whole pass is in: until then the taken blocks
    // already count as the FIFO's (take_pass), and the producer's hold-back
    // must not see them leave.
    if (!pass.blocks.empty()) publish_fifo(w);
    if (w.state == BufferedSenderState::Priming && fifo_frames(w) >= kPacketFrames) {
      set_state(w, BufferedSenderState::AcceleratedPreroll, "first_packet_quantum_available");
    }
    if ((pass.flush || pass.stop) && w.state != BufferedSenderState::GracefulPark) {
      set_state(w, BufferedSenderState::Draining, pass.flush ? "flush_requested" : "stop_after_drain");
    }
    const bool draining = w.state == BufferedSenderState::Draining || pass.flush || pass.stop;
    const ProductionEnd end = pass.discard ? ProductionEnd::Discarded : produce(w, pass, draining);
    if (end == ProductionEnd::Discarded) {
      discard_fifo(w);
      return;
    }
    if (end == ProductionEnd::QueueFull) {
      // Wait for the sender to free a place instead of starting the next
      // pass at once; end when no sender runs that could.
      std::unique_lock<std::mutex> lock(w.h.mutex);
      if (wait_for_packet_room(w.h, lock, w.send_queue_cap)) continue;
      if (pass.flush || pass.stop) return;
      // No sender will take a packet (none could start, or it ended by an
      // exception): wait for the stop rather than retry at once, which
      // would spin a core until then.
      w.h.worker_cv.wait(lock, [&w] { return w.h.pipeline_stop || w.h.flush_requested || w.h.discard_queued; });
      continue;
    }
    // A flush ends the worker only once nothing is on its way to it, so that
    // blocks the translator still carries are not lost.
    if ((pass.stop || (pass.flush && pass.upstream_empty)) && pass.blocks.empty() && fifo_frames(w) < kPacketFrames) {
      return;
    }
  }
}

}  // namespace

const char* buffered_sender_state_name(BufferedSenderState state) {
  switch (state) {
    case BufferedSenderState::Priming: return "Priming";
    case BufferedSenderState::AcceleratedPreroll: return "AcceleratedPreroll";
    case BufferedSenderState::Running: return "Running";
    case BufferedSenderState::Draining: return "Draining";
    case BufferedSenderState::GracefulPark: return "GracefulPark";
  }
  return "Unknown";
}

uint64_t buffered_fifo_soft_cap_frames(uint32_t preroll_frames) {
  const uint64_t preroll = preroll_frames == 0 ? 352800 : preroll_frames;
  return preroll <= 352800 ? 705600 : preroll + 352800;
}

void run_t103_buffered_fifo_worker(StreamHandle& h) {
  BufferedWorker w{h, 256, 64, 4, 705600, nullptr, {}, BufferedSenderState::Priming, 0, 0, 0, 0, 0, {}};
  w.send_queue_cap = static_cast<uint64_t>(std::max(32, env_int("ZEVADEZ_T103_SEND_QUEUE_CAP", 256)));
  w.per_pass_accel = static_cast<uint64_t>(std::max(16, env_int("ZEVADEZ_T103_MAX_PACKETS_PER_WAKE_ACCEL", 64)));
  w.per_pass_run = static_cast<uint64_t>(std::max(1, env_int("ZEVADEZ_T103_MAX_PACKETS_PER_WAKE_RUN", 4)));
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    w.soft_cap_frames = buffered_fifo_soft_cap_frames(h.t103_preroll_frames);
    w.encoder = h.alac_encoder.get();
  }
  hot_path_trace_sink("qoT103 AUDIO_WORKER_BUFFERED_PACKET_FIFO_START: send_queue_cap=" +
                      std::to_string(w.send_queue_cap) + " fifo_cap_frames=" + std::to_string(w.soft_cap_frames));
  try {
    run_passes(w);
  } catch (const std::exception& e) {
    record_audio_worker_exception(h, std::string("t103_audio_worker_exception=") + e.what(),
                                  " t103_audio_worker_exception=true ");
    hot_path_trace_sink(std::string("qoT103 AUDIO_WORKER_EXCEPTION: ") + e.what());
    return;
  } catch (...) {
    record_audio_worker_exception(h, "t103_audio_worker_unknown_exception", " t103_audio_worker_exception=true ");
    hot_path_trace_sink("qoT103 AUDIO_WORKER_UNKNOWN_EXCEPTION");
    return;
  }
  set_state(w, BufferedSenderState::GracefulPark, "worker_exit_normal");
  hot_path_trace_sink("qoT103 AUDIO_WORKER_EXIT_BUFFERED_PACKET_FIFO_NORMAL");
}
