#include "pipeline/audio_worker.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include "alac/alac_lane_packets.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/mmcss_scope.h"
#include "core/text.h"
#include "pipeline/audio_worker_config.h"
#include "pipeline/audio_worker_latcreep.h"
#include "pipeline/buffered_fifo_worker.h"
#include "pipeline/lane_drop_log.h"
#include "pipeline/live_cache_reprime.h"
#include "pipeline/paced_wake.h"
#include "pipeline/packet_handover.h"
#include "pipeline/stream_enqueue.h"
#include "platform/monotonic_sleep.h"
#include "platform/process_signals.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// What one wake took from the handle.
struct Wake {
  std::deque<PcmBlock> blocks;
  std::deque<PcmBlockInfo> infos;
  float gain = 1.0f;
  bool flush_seen = false;
  bool stopping = false;
  // Nothing is on its way to the worker: pcm_queue and the translator's
  // batch are empty (homepod_queue was just taken whole).
  bool upstream_empty = false;
  // The packet queue had reached the refill target when the wake took its blocks.
  bool queue_full = false;
  // The sender takes a packet at each deadline of its clock (sender_keeps_its_pace).
  bool sender_paced = false;
  // A user's stop or a rebuild: what the worker holds is dropped, not sent.
  bool discard = false;
  // Where the sender's clock stood: re-anchors prepared, whether one is still
  // in progress, and the audio it gave up after stalls (see settle_after_sender_jumps).
  uint64_t reanchors = 0;
  bool sender_paused = false;
  uint64_t given_up_frames = 0;
  bool clock_beyond_its_lateness = false;
  // Frames on their way that the cache has not seen: pcm_queue and the
  // translator's batch (homepod_queue was just taken whole).
  uint64_t upstream_frames = 0;
  // The packets queued for the sender, in frames, and the lateness its clock
  // still has to win back, in frames (0 while it keeps its pace).
  uint64_t queued_frames = 0;
  uint64_t sender_late_frames = 0;
};

struct LiveWorker {
  StreamHandle& h;
  AudioWorkerConfig config;
  DdrCache cache;
  AlacLaneEncoder* encoder = nullptr;
  uint64_t packets_total = 0;
  // The source has ended (a flush was requested): once nothing is on its
  // way, every cached frame goes out, the last partial packet padded.
  bool source_ended = false;
  WorkerLatCreep latcreep;
  std::vector<int16_t> packet_pcm;
  LaneDropLog lane_drops;
  int64_t next_tick_ns = 0;  // the paced wake's last time; 0 while the worker is not paced
  uint64_t settled_reanchors = 0;
  uint64_t settled_given_up_frames = 0;
  // Frames still to drop from the oldest the cache gets (settle_after_sender_jumps).
  uint64_t owed_trim_frames = 0;
  // The startup gate's openings the sender's clock has followed (live_cache_reprimed).
  uint64_t seen_prime_openings = 0;
  uint64_t last_device_generation = 1;
};

DdrGovernorSettings governor_snapshot(StreamHandle& h) {
  std::lock_guard<std::mutex> lock(h.mutex);
  DdrGovernorSettings g;
  g.enabled = h.wasapi_governor_enabled;
  g.graph_owned = h.governor_graph_owned;
  g.target_frames = h.governor.target_frames.load(kRelaxed);
  g.soft_high_frames = h.governor.soft_high_frames.load(kRelaxed);
  g.hard_high_frames = h.governor.hard_high_frames.load(kRelaxed);
  g.emergency_high_frames = h.governor.emergency_high_frames.load(kRelaxed);
  return g;
}

enum class ProductionEnd { QueueFull, WakeBound, PullRefused, Discarded };

// What the next wake waits for, from how the last production ended. With the
// packet queue at its refill target only the sender can give the wake work.
// While it takes a packet at each deadline, the worker is paced (see
// paced_wake.h): it wakes once per packet, feeds the blocks the translator
// landed meanwhile and tops the queue up. A sender not yet started, paused or
// catching up wakes the worker by its take or its resume, so it waits for that
// without a time bound. Otherwise it keeps the 2 ms bound: a production
// cut short by the per-wake bound resumes within it, and a pull the cache
// refused is tried again within it, so the rate control's streaks count the
// same pulls.
WorkerWakeLimit wake_limit_after(ProductionEnd end, const AudioWorkerConfig& config, bool sender_paced,
                                 int64_t& next_tick_ns) {
  if (end != ProductionEnd::QueueFull || !sender_paced) {
    next_tick_ns = 0;
    if (end == ProductionEnd::QueueFull) return WorkerWakeLimit{0, config.refill_target};
    return WorkerWakeLimit{2, 0};
  }
  next_tick_ns = next_paced_wake_ns(next_tick_ns, steady_clock_ns());
  return WorkerWakeLimit{0, 0, next_tick_ns};
}

// The mutex is held.
bool packet_queue_full(const StreamHandle& h, uint64_t refill_target) { return h.packet_queue.size() >= refill_target; }

Wake take_wake(StreamHandle& h, WorkerWakeLimit limit, uint64_t refill_target) {
  Wake w;
  if (limit.clock_until_ns != 0) sleep_until_monotonic_ns(limit.clock_until_ns);
  std::unique_lock<std::mutex> lock(h.mutex);
  if (limit.clock_until_ns == 0) (void)wait_audio_worker_wake(h, lock, limit);
  w.gain = h.volume_gain;
  w.blocks.swap(h.homepod_queue);
  while (w.infos.size() < w.blocks.size()) {
    const PcmBlock& block = w.blocks[w.infos.size()];
    const uint64_t frames = block.size() / 2;
    h.homepod_queue_frames -= std::min(frames, h.homepod_queue_frames);
    if (!h.homepod_block_infos.empty()) {
      w.infos.push_back(h.homepod_block_infos.front());
      h.homepod_block_infos.pop_front();
    } else {
      w.infos.push_back(PcmBlockInfo{0, static_cast<uint32_t>(std::min<uint64_t>(frames, UINT32_MAX)),
                                     static_cast<uint64_t>(monotonic_us()), false, true});
    }
  }
  w.flush_seen = h.flush_requested;
  h.flush_requested = false;
  w.stopping = h.pipeline_stop;
  w.upstream_empty = h.pcm_queue.empty() && h.translator_batch_frames == 0;
  w.queue_full = packet_queue_full(h, refill_target);
  w.sender_paced = sender_keeps_its_pace(h);
  w.discard = h.discard_queued;
  w.reanchors = h.soft_reanchor_requests;
  w.sender_paused = h.sender_paused;
  w.given_up_frames = h.rtp_pacing_given_up_frames;
  w.clock_beyond_its_lateness =
      h.packet_queue.empty() && sender_clock_beyond_its_lateness(h.pacing, h.sender_clock.now_ns());
  w.upstream_frames = h.pcm_queue_frames + h.translator_batch_frames;
  w.queued_frames = h.packet_queue.size() * kPacketFrames;
  w.sender_late_frames =
      h.pacing.started ? rtp_frames_in_ns(h.sender_clock.now_ns() - h.pacing.next_deadline_ns) : 0;
  return w;
}

// A file or the tone fills the cache at the sender's own pace, so what the
// sender did not take stays there for good: the audio of a lateness its clock
// gave up after a stall, and all that came during a re-anchor's pause (the
// clock restarts from the re-anchor's end). Either would add to the
// source-to-wire delay, and to a user's wait for a Stop, at every
// occurrence. So the worker owes a drop of the oldest frames the sender gave
// up, and once a re-anchor has finished, of all that the cache and the queues
// before it hold beyond the cache's target and a packet in flight; what has
// not reached the cache yet is dropped once it has. Only a backlog pays it:
// what the stream holds from the queues before the cache to the sender's
// queue beyond its steady level (the startup gate's), a packet and the
// lateness the clock still has to win back. A stall before the cache (a
// starved pump) leaves no backlog for the lateness the clock gave up, and the
// bridge wins back at most a second of it: dropping the punctual audio that
// comes instead would keep the sender idle, late again by as much, and make
// it give as much up again, packet after packet. A clock back on time owes
// nothing beyond the backlog left. A capture cannot win back what the
// clock gave up or is about to, nor what a re-anchor's pause cost: its cache
// is primed again and the clock restarts with it (pipeline/live_cache_reprime.h).
void settle_after_sender_jumps(LiveWorker& w, const Wake& wake) {
  const uint64_t given_up = wake.given_up_frames - w.settled_given_up_frames;
  w.settled_given_up_frames = wake.given_up_frames;
  const bool reanchored = wake.reanchors != w.settled_reanchors && !wake.sender_paused;
  if (w.cache.rate_controlled) {
    if (reanchored) w.settled_reanchors = wake.reanchors;
    settle_capture_after_sender_jumps(w.cache,
                                      SenderClockJumps{given_up > 0, reanchored, wake.clock_beyond_its_lateness});
    drop_burst_after_reprime(w.cache, sender_owed_frames(wake.sender_late_frames, wake.queued_frames,
                                                         w.config.refill_target * kPacketFrames));
    return;
  }
  w.owed_trim_frames += given_up;
  if (reanchored) {
    const uint64_t held = ddr_cached_frames(w.cache) + wake.upstream_frames;
    const uint64_t kept = w.cache.target_frames + kPacketFrames;
    if (w.cache.prime_satisfied && held > kept) w.owed_trim_frames = std::max(w.owed_trim_frames, held - kept);
    w.settled_reanchors = wake.reanchors;
  }
  if (w.owed_trim_frames == 0) return;
  const uint64_t held = ddr_cached_frames(w.cache) + wake.upstream_frames + wake.queued_frames;
  const uint64_t needed = ddr_prime_gate_frames(w.cache) + kPacketFrames + wake.sender_late_frames;
  const uint64_t backlog = held > needed ? held - needed : 0;
  // While the clock still wins lateness back, the debt waits until a backlog
  // covers it, so that it goes in one cut rather than in a click per block.
  if (backlog < w.owed_trim_frames && wake.sender_late_frames != 0) return;
  const uint64_t trimmed = trim_ddr_cache(w.cache, std::min(w.owed_trim_frames, backlog), "sender_clock_jump");
  w.owed_trim_frames -= trimmed;
  if (wake.sender_late_frames == 0) w.owed_trim_frames = std::min(w.owed_trim_frames, backlog - trimmed);
  if (trimmed > 0) publish_ddr_stats(w.cache);
}

void follow_source_generation(LiveWorker& w) {
  if (!w.config.governor.enabled) return;
  const uint64_t generation = w.h.wasapi_source_generation.load(std::memory_order_acquire);
  if (generation == w.config.last_source_generation) return;
  const uint64_t device_generation = w.h.wasapi_device_generation.load(kRelaxed);
  const bool another_device = device_generation != w.last_device_generation;
  w.last_device_generation = device_generation;
  switch_ddr_cache_source(w.cache, another_device);
  for (std::atomic<uint64_t>* f : {&w.h.live.source_age_p50_us, &w.h.live.source_age_p95_us,
                                   &w.h.live.source_age_max_us}) {
    f->store(0, kRelaxed);
  }
  w.config.last_source_generation = generation;
  publish_ddr_stats(w.cache);
  hot_path_trace_sink("duVUrav WASAPI_DDR_SOURCE_GENERATION_SWITCH: source_generation=" + std::to_string(generation) +
                      " device_generation=" + std::to_string(device_generation) +
                      " capture_rate=" + (another_device ? "afresh" : "kept"));
}

// The mutex is held. The first packet after a re-prime starts the sender's
// clock afresh, with the cache at its target behind it; the receiver learns
// the new clock from a time-sync packet that goes with it.
void restart_sender_clock(StreamHandle& h) {
  restart_sender_clock_with_next_packet(h);
  ++h.live_cache_reprimes;
}

// Makes packets until the queue reaches the refill target, the per-wake bound
// (lifted by a flush) is met, or the cache cannot give a packet. Each packet
// takes the handle's mutex once: its proof mark, its hand-over and the look at
// the queue that decides whether another one is wanted.
ProductionEnd produce_packets(LiveWorker& w, const Wake& wake, uint64_t& produced) {
  bool queue_full = wake.queue_full;
  for (;;) {
    if (wake.discard) return ProductionEnd::Discarded;
    if (queue_full) return ProductionEnd::QueueFull;
    if (produced >= w.config.refill_max_per_wake && !wake.flush_seen) return ProductionEnd::WakeBound;
    // Draining at the source's end waits for the blocks still on their way:
    // a drained pull before them would repeat frames inside the audio.
    const bool end_drain = w.source_ended && wake.upstream_empty;
    if (!pull_ddr_packet_frames(w.cache, w.packet_pcm, wake.stopping || end_drain, monotonic_us()) &&
        !(end_drain && take_ddr_tail_packet(w.cache, w.packet_pcm, monotonic_us()))) {
      return ProductionEnd::PullRefused;
    }
    std::vector<EncodedAlacPacket> packets;
    if (w.encoder != nullptr) {
      packets = encode_alac_lane_packets(w.encoder, std::span<const int16_t>(w.packet_pcm), wake.gain);
      log_lane_drops(w.lane_drops, w.encoder, monotonic_us());
    }
    const bool reprimed = live_cache_reprimed(w.cache, w.seen_prime_openings);
    {
      std::lock_guard<std::mutex> lock(w.h.mutex);
      // A stop that discards what is queued may land while this packet was made.
      if (w.h.discard_queued) return ProductionEnd::Discarded;
      if (reprimed) restart_sender_clock(w.h);
      mark_render_extension_proof_removed(w.h);
      (void)hand_over_encoded_packets_locked(w.h, packets, "ALAC352_FRAME_CONTRACT_GUARD_DROP: ",
                                             " expected=352 action=drop_non_352_native_packet_before_RTP"
                                             " native_apple_352_adapter_failed=true");
      queue_full = packet_queue_full(w.h, w.config.refill_target);
    }
    ++produced;
    ++w.packets_total;
    if (w.packets_total % 256 == 0 && w.config.governor.enabled && !wake.stopping) {
      evaluate_worker_latcreep(w.latcreep, w.h, w.cache, w.config, wake.blocks.size());
    }
  }
}

void run_live_worker(StreamHandle& h) {
  LiveWorker w{h, {}, {}, nullptr, 0, false, {}, {}, {}};
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    w.encoder = h.alac_encoder.get();
    w.settled_reanchors = h.soft_reanchor_requests;
    w.settled_given_up_frames = h.rtp_pacing_given_up_frames;
  }
  const uint32_t refill_kind = [&h] {
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.packet_refill_source_kind;
  }();
  w.config = read_audio_worker_config(refill_kind, governor_snapshot(h), h.wasapi_source_generation.load(kRelaxed));
  w.last_device_generation = h.wasapi_device_generation.load(kRelaxed);
  w.cache = make_ddr_cache(w.config);
  w.cache.published = &h.live;
  w.cache.decision = &h.governor;
  publish_ddr_stats(w.cache);
  if (w.config.governor.enabled) start_worker_latcreep(w.latcreep, h);
  hot_path_trace_sink("zeVAdez AUDIO_WORKER_ENTER_SYSVAD_DDR_ADAPTIVE_REAL_CACHE_PRIME_ACTIVE: target_frames=" +
                      std::to_string(w.config.target_frames) + " refill_target=" +
                      std::to_string(w.config.refill_target));
  WorkerWakeLimit limit{2, 0};
  for (;;) {
    follow_source_generation(w);
    Wake wake = take_wake(h, limit, w.config.refill_target);
    w.source_ended = w.source_ended || wake.flush_seen;
    // Each block counts as fed when it was pushed: the paced translator and
    // worker take it up to a packet later each, and the rate control's level
    // must not see that delay.
    for (size_t i = 0; i < wake.blocks.size(); ++i) {
      const PcmBlockInfo& info = wake.infos[i];
      feed_ddr_cache(w.cache, wake.blocks[i], info, info.queued_us != 0 ? info.queued_us : monotonic_us());
    }
    settle_after_sender_jumps(w, wake);
    uint64_t produced = 0;
    const ProductionEnd end = produce_packets(w, wake, produced);
    // Nothing the worker still holds will be sent: it ends now.
    if (end == ProductionEnd::Discarded) break;
    limit = wake_limit_after(end, w.config, wake.sender_paced, w.next_tick_ns);
    if (!wake.stopping || !wake.blocks.empty()) continue;
    // Stopping and nothing new arrived: the worker ends as soon as the cache
    // cannot give another packet, whether for lack of frames or because the
    // startup gate was never met; while the sender still has to make room it
    // waits for the sender's signal instead of spinning.
    if (end == ProductionEnd::PullRefused) break;
    if (end == ProductionEnd::QueueFull) {
      std::unique_lock<std::mutex> lock(h.mutex);
      if (!wait_for_packet_room(h, lock, w.config.refill_target)) break;
    }
  }
  const uint64_t residual = ddr_cached_frames(w.cache);
  if (residual > 0) {
    reset_ddr_cache(w.cache, false);
    publish_ddr_stats(w.cache);
  }
  if (w.config.governor.enabled) finish_worker_latcreep(w.latcreep, h, w.cache, w.config, residual);
  hot_path_trace_sink("zeVAdez AUDIO_WORKER_EXIT_NORMAL_HOMEPOD_SPSC_TRANSLATOR_DDR: residual_tail_frames=" +
                      std::to_string(residual));
}

}  // namespace

bool wait_audio_worker_wake(StreamHandle& h, std::unique_lock<std::mutex>& lock, WorkerWakeLimit limit) {
  const auto woken = [&h, limit] {
    return h.pipeline_stop || h.discard_queued || h.flush_requested || !h.homepod_queue.empty() ||
           h.packet_queue.size() < limit.room_below;
  };
  if (limit.max_ms <= 0) {
    h.worker_cv.wait(lock, woken);
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit.max_ms);
  return h.worker_cv.wait_until(lock, deadline, woken);
}

void audio_graph_worker_main(StreamHandle& h) {
  const ThreadFaultStack fault_stack;
  MmcssScope scope("Audio", 1, 2);
  hot_path_trace_sink(std::string("duVUrav RC3A_MINIMIZE_MMCSS_THREAD: role=audio_worker task=Audio registered=") +
                      bool_text(scope.handle.joined) + " priority_ok=" + bool_text(scope.thread_priority_ok));
  uint32_t stream_type = 96;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    stream_type = h.stream_type;
  }
  if (stream_type == 103) {
    run_t103_buffered_fifo_worker(h);
    return;
  }
  try {
    run_live_worker(h);
  } catch (const std::exception& e) {
    record_audio_worker_exception(h, std::string("std_exception=") + e.what(), " audio_worker_exception=true ");
    hot_path_trace_sink(std::string("zeVAdez AUDIO_WORKER_EXCEPTION: ") + e.what());
  } catch (...) {
    record_audio_worker_exception(h, "seh_or_unknown_exception", " audio_worker_exception=true ");
    hot_path_trace_sink("zeVAdez AUDIO_WORKER_SEH_OR_UNKNOWN_EXCEPTION mchain_forced_fail=true");
  }
}
