#include "pipeline/pcm_queues.h"

#include <exception>

#include "core/clock.h"
#include "core/log.h"
#include "core/mmcss_scope.h"
#include "core/text.h"
#include "pipeline/audio_worker.h"
#include "pipeline/buffered_fifo_worker.h"
#include "pipeline/paced_wake.h"
#include "platform/monotonic_sleep.h"
#include "platform/process_signals.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

bool encoder_ready(StreamHandle& h) {
  if (handle_encoder_available(h)) return true;
  h.proof.m2 = false;
  h.proof.m2_text = "ALAC encoder unavailable; refusing raw PCM fallback. " + handle_encoder_last_error(h);
  return false;
}

// Frames of a buffered stream that wait anywhere before encoding: both PCM
// queues and the worker's own FIFO (published as its cache frames).
uint64_t buffered_backlog_frames(const StreamHandle& h) {
  return h.pcm_queue_frames + h.translator_batch_frames + h.homepod_queue_frames + h.live.ddr_cache_frames.load(kRelaxed);
}

bool buffered_queue_full(StreamHandle& h, uint64_t frames) {
  if (h.pcm_queue.size() >= h.pcm_queue_capacity_blocks || h.pcm_queue_frames + frames > h.pcm_queue_max_frames) {
    return true;
  }
  // Hold the producer back while the worker's FIFO is over its soft capacity,
  // so a long file does not pile up in memory; a block that could never fit
  // still goes through when nothing waits.
  const uint64_t backlog = buffered_backlog_frames(h);
  return backlog != 0 && backlog + frames > buffered_fifo_soft_cap_frames(h.t103_preroll_frames);
}

void drop_oldest_for(StreamHandle& h, uint64_t frames) {
  while (!h.pcm_queue.empty() &&
         (h.pcm_queue.size() >= h.pcm_queue_capacity_blocks || h.pcm_queue_frames + frames > h.pcm_queue_max_frames)) {
    const uint64_t dropped = h.pcm_queue.front().size() / 2;
    h.pcm_queue.pop_front();
    if (!h.pcm_block_infos.empty()) h.pcm_block_infos.pop_front();
    h.pcm_queue_frames -= std::min(dropped, h.pcm_queue_frames);
    h.pcm_overwritten_frames += dropped;
    ++h.pcm_rejected_blocks;
    h.proof.m2_text =
        "HOMEPOD_SPSC_TRANSLATOR_BROADCASTER_QUEUE_OVERWRITE_OLDEST: try_send frame cap exceeded; consumed new block "
        "and dropped oldest broadcaster block; no raw PCM fallback";
  }
}

uint32_t frames_field(uint64_t frames) { return static_cast<uint32_t>(std::min<uint64_t>(frames, UINT32_MAX)); }

// One translator pass's batch, taken under the mutex.
struct Batch {
  std::deque<PcmBlock> blocks;
  std::deque<PcmBlockInfo> infos;
  bool done = false;
  bool paced = false;  // the next pass may wake on the clock
};

// A pass of a realtime stream whose sender takes packets on its clock is paced
// (see paced_wake.h): it sleeps to `clock_until_ns` and moves what the pump
// pushed meanwhile, so a push costs neither side a system call. Otherwise
// (clock_until_ns 0) every change that gives a pass work signals translator_cv
// (a push, a flush request, a stop, the audio worker's fault), so the
// translator sleeps until one comes instead of passing empty-handed every 2 ms.
Batch take_batch(StreamHandle& h, int64_t clock_until_ns) {
  Batch b;
  if (clock_until_ns != 0) sleep_until_monotonic_ns(clock_until_ns);
  std::unique_lock<std::mutex> lock(h.mutex);
  if (clock_until_ns == 0) {
    h.translator_cv.wait(lock, [&h] { return h.translator_stop || h.pipeline_stop || !h.pcm_queue.empty(); });
  }
  while (!h.pcm_queue.empty()) {
    PcmBlock block = std::move(h.pcm_queue.front());
    h.pcm_queue.pop_front();
    const uint64_t frames = block.size() / 2;
    h.pcm_queue_frames -= std::min(frames, h.pcm_queue_frames);
    if (!h.pcm_block_infos.empty()) {
      b.infos.push_back(h.pcm_block_infos.front());
      h.pcm_block_infos.pop_front();
    } else {
      const int64_t now_us = monotonic_us();
      b.infos.push_back(PcmBlockInfo{0, frames_field(frames), static_cast<uint64_t>(now_us), false, true, now_us});
    }
    h.translator_batch_frames += frames;
    b.blocks.push_back(std::move(block));
  }
  b.done = h.translator_stop || (h.pipeline_stop && h.pcm_queue.empty());
  // A buffered stream's pump waits for room in pcm_queue, so its passes stay signalled.
  b.paced = h.stream_type != 103 && sender_keeps_its_pace(h);
  return b;
}

void cut_to_newest(const StreamHandle& h, PcmBlock& block, PcmBlockInfo& info) {
  const uint64_t frames = block.size() / 2;
  if (h.homepod_queue_max_frames == 0 || frames <= h.homepod_queue_max_frames) return;
  const uint64_t cut = frames - h.homepod_queue_max_frames;
  block.erase(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(2 * cut));
  if (info.valid) {
    info.source_frame_index += cut;
    info.frames = frames_field(h.homepod_queue_max_frames);
    if (info.captured_us != 0) info.captured_us += media_frames_to_ns(cut) / 1000;
  }
}

// Appends the batch to homepod_queue; returns the health line when one is due.
std::string append_batch(StreamHandle& h, Batch& b) {
  std::lock_guard<std::mutex> lock(h.mutex);
  for (size_t i = 0; i < b.blocks.size(); ++i) {
    PcmBlock& block = b.blocks[i];
    PcmBlockInfo& info = b.infos[i];
    cut_to_newest(h, block, info);
    const uint64_t f = block.size() / 2;
    while (h.stream_type != 103 && !h.homepod_queue.empty() &&
           (h.homepod_queue.size() >= h.homepod_queue_capacity_blocks ||
            h.homepod_queue_frames + f > h.homepod_queue_max_frames)) {
      const uint64_t dropped = h.homepod_queue.front().size() / 2;
      h.homepod_queue.pop_front();
      if (!h.homepod_block_infos.empty()) h.homepod_block_infos.pop_front();
      h.homepod_overwritten_frames += dropped;
      h.homepod_queue_frames -= std::min(dropped, h.homepod_queue_frames);
    }
    h.homepod_translated_frames += f;
    ++h.homepod_translator_blocks;
    h.homepod_queue_frames += f;
    if (!info.valid) info = PcmBlockInfo{info.source_frame_index, 0, static_cast<uint64_t>(monotonic_us()), false, true};
    info.frames = frames_field(f);
    h.homepod_queue.push_back(std::move(block));
    h.homepod_block_infos.push_back(info);
  }
  h.translator_batch_frames = 0;  // the one batch in flight has landed
  if (h.homepod_translator_blocks != b.blocks.size() && h.homepod_translator_blocks % 512 != 0) return {};
  return "zeVAdez HOMEPOD_SPSC_TRANSLATOR_HEALTH: blocks=" + std::to_string(h.homepod_translator_blocks) +
         " translated_frames=" + std::to_string(h.homepod_translated_frames) + " homepod_queue_blocks=" +
         std::to_string(h.homepod_queue.size()) + " homepod_queue_frames=" + std::to_string(h.homepod_queue_frames) +
         " homepod_queue_max_frames=" + std::to_string(h.homepod_queue_max_frames) + " overwritten_frames=" +
         std::to_string(h.homepod_overwritten_frames) +
         " frame_bounded=true role=broadcaster_to_private_homepod_feeder source_broadcaster_not_RTP_clock "
         "no_log_under_hot_lock=true";
}

void run_translator(StreamHandle& h) {
  int64_t next_tick_ns = 0;  // 0 while the passes are not paced
  for (;;) {
    Batch batch = take_batch(h, next_tick_ns);
    const bool took = !batch.blocks.empty();
    if (took) {
      const std::string health = append_batch(h, batch);
      if (!health.empty()) hot_path_trace_sink(health);
    }
    if (took || batch.done) h.worker_cv.notify_all();
    if (batch.done && !took) return;
    next_tick_ns = batch.paced ? next_paced_wake_ns(next_tick_ns, steady_clock_ns()) : 0;
  }
}

}  // namespace

bool push_pcm_or_return(StreamHandle& h, PcmBlock& block) {
  return push_pcm_captured_or_return(h, block, static_cast<uint64_t>(monotonic_us()), 0);
}

bool push_pcm_captured_or_return(StreamHandle& h, PcmBlock& block, uint64_t entered_us, int64_t captured_us) {
  std::unique_lock<std::mutex> lock(h.mutex);
  if (h.closed || block.empty()) return false;
  if (!encoder_ready(h)) return false;
  // Without a bound data socket nothing could ever be sent: refuse without
  // taking, so that the producer keeps its block and its pace.
  if (!h.sender_enabled) return false;
  const uint64_t f = block.size() / 2;
  if (h.stream_type == 103) {
    if (buffered_queue_full(h, f)) {
      ++h.pcm_rejected_blocks;
      h.proof.m2_text =
          "T103_BUFFERED_SPSC_BACKPRESSURE: try_send queue full; caller keeps block for retry; no overwrite "
          "no_loss_fifo=true";
      return false;
    }
  } else {
    drop_oldest_for(h, f);
  }
  start_audio_worker(h);
  h.pcm_ingress_frames += f;
  ++h.pcm_queued_blocks;
  if (h.pcm_queued_blocks == 1) {
    hot_path_trace_sink("zeVAdez RTP_TRACE_STEP_01_PCM_PUSH_ACCEPTED: api=push_pcm_or_return block=1 frames=" +
                        std::to_string(f));
  }
  h.pcm_queue_frames += f;
  const uint64_t before = h.pcm_ingress_frames >= f ? h.pcm_ingress_frames - f : 0;
  h.pcm_block_infos.push_back(PcmBlockInfo{before, frames_field(f), entered_us, false, true, monotonic_us(), captured_us});
  h.pcm_queue.push_back(std::move(block));
  block = PcmBlock{};
  const bool sendable = h.sender_enabled;
  // Signalled after the unlock: a translator woken under the lock would only
  // sleep again on the mutex the pump still holds.
  lock.unlock();
  h.translator_cv.notify_one();
  return sendable;
}

bool request_encoder_flush(StreamHandle& h) {
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.closed || !handle_encoder_available(h)) return false;
  start_audio_worker(h);
  h.flush_requested = true;
  h.translator_cv.notify_one();
  h.worker_cv.notify_one();
  return true;
}

void start_audio_worker(StreamHandle& h) {
  start_homepod_translator(h);
  if (h.audio_worker_started || !handle_encoder_available(h)) return;
  h.pipeline_stop = false;
  h.flush_requested = false;
  h.audio_worker_exception = false;
  h.audio_worker_exception_detail.clear();
  h.audio_worker_started = true;
  hot_path_trace_sink("zeVAdez RTP_TRACE_STEP_02_AUDIO_WORKER_START: backend=" +
                      handle_encoder_backend(h) + " broadcaster_queue_capacity=" +
                      std::to_string(h.pcm_queue_capacity_blocks) + " homepod_queue_capacity=" +
                      std::to_string(h.homepod_queue_capacity_blocks) +
                      " private_homepod_spsc_translator=true udp_sender_enabled=" + bool_text(h.sender_enabled));
  h.audio_worker_thread = std::thread(audio_graph_worker_main, std::ref(h));
}

void start_homepod_translator(StreamHandle& h) {
  if (h.translator_started) return;
  h.translator_stop = false;
  h.translator_started = true;
  hot_path_trace_sink(std::string("zeVAdez HOMEPOD_SPSC_TRANSLATOR_START: ") +
                      (h.stream_type == 103 ? "mode=type103_buffered overwrite_oldest=false_capacity_guarded "
                                              "roundrobin_dual_ring=true internal_jumbo_pcm_batching_only=true"
                                            : "mode=type96_realtime overwrite_oldest=true"));
  h.translator_thread = std::thread(homepod_translator_thread, std::ref(h));
}

void homepod_translator_thread(StreamHandle& h) {
  const ThreadFaultStack fault_stack;
  MmcssScope scope("Audio", 0, 1);
  hot_path_trace_sink(std::string("duVUrav RC3A_MINIMIZE_MMCSS_THREAD: role=homepod_translator task=Audio registered=") +
                      bool_text(scope.handle.joined) + " priority_ok=" + bool_text(scope.thread_priority_ok));
  try {
    run_translator(h);
    hot_path_trace_sink("zeVAdez HOMEPOD_SPSC_TRANSLATOR_THREAD_EXIT_NORMAL");
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.audio_worker_exception = true;
    h.audio_worker_exception_detail = std::string("homepod_translator_exception=") + e.what();
    h.proof.m10 = false;
    h.proof.m10_text += " homepod_translator_exception=true ";
  } catch (...) {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.audio_worker_exception = true;
    h.audio_worker_exception_detail = "homepod_translator_unknown_exception";
    h.proof.m10 = false;
    h.proof.m10_text += " homepod_translator_exception=true ";
  }
}
