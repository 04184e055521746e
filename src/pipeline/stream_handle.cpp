/*
 * Builds, stops and releases the stream's end stage, and gives locked access to its counters,
 * proof and volume. Shutdown follows the audio: the translator ends first, then the audio worker,
 * then the sender, so each thread outlives the one that feeds it. Stops are flags set under the
 * handle's mutex plus wake signals, and the mutex is released before each join because the threads
 * need it to finish. A close can be repeated or fail half way, so destroy and the destructor
 * follow it with a second pass that joins whatever is left.
 */
#include "pipeline/stream_handle.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/log.h"
#include "core/text.h"
#include "platform/socket_api.h"
#include "rtp/receiver_pll.h"

ActiveStreamHandle g_active_stream_handle;

StreamHandle::StreamHandle() : sender_clock(real_sender_clock()) {
  reset_receiver_pll(receiver_pll_observer(), "new_StreamHandle_session");
  epoch = make_initial_rtp_epoch();
  // The running numbers are copies of the epoch's start values; replacing epoch later does not
  // move them, so both must then be set again.
  next_sequence = epoch.sequence;
  next_timestamp = epoch.timestamp;
  proof.m9 = true;
  proof.m9_text = "owned_kpp_stream_handle=true legacy_sender_present=false fallback_route_enabled=false";
  proof.m3_text = "audio_cipher_present=false key_present=false iv_present=false";
  proof.m4_text = "not_sent: no real SETUP2 local control socket/controlPort from encrypted RTSP provider";
  proof.m5_text = "not_seen: no control listener receiving receiver-origin PT85";
}

namespace {

void join_if_joinable(std::thread& thread) {
  // Joining a thread that never started or was already joined would throw; this check lets the
  // close and the second pass run over the same threads.
  if (thread.joinable()) thread.join();
}

// Stops and joins every thread of the handle without taking part in the close
// bookkeeping: the last line of defence when a close failed half way.
void stop_and_join_all(StreamHandle& h) {
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    signal_stream_handle_stop(h, false);
    h.sender_stop = true;
  }
  h.packet_cv.notify_all();
  join_if_joinable(h.translator_thread);
  h.worker_cv.notify_all();
  join_if_joinable(h.audio_worker_thread);
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.sender_stop = true;
  }
  h.packet_cv.notify_all();
  join_if_joinable(h.sender_thread);
}

// Starts with a space because it is appended to the M2 text. The caller holds the mutex and has
// joined all three threads, so the figures are final, including the frames still left in the PCM
// queues.
std::string close_summary(const StreamHandle& h) {
  auto kv = [](const char* key, uint64_t value) { return std::string(" ") + key + "=" + std::to_string(value); };
  return std::string(" tarn_live_audio_worker=stopped close_flush_skipped=true pcm_residual_tail_discarded_on_close=true") +
         kv("pcm_ingress_frames", h.pcm_ingress_frames) + kv("pcm_queued_blocks", h.pcm_queued_blocks) +
         kv("pcm_rejected_blocks", h.pcm_rejected_blocks) + kv("pcm_overwritten_frames", h.pcm_overwritten_frames) +
         kv("pcm_queue_frames", h.pcm_queue_frames) + kv("homepod_translator_blocks", h.homepod_translator_blocks) +
         kv("homepod_translated_frames", h.homepod_translated_frames) +
         kv("homepod_overwritten_frames", h.homepod_overwritten_frames) +
         kv("homepod_queue_blocks", h.homepod_queue.size()) + kv("homepod_queue_frames", h.homepod_queue_frames) +
         kv("alac_encoded_packets", h.alac_encoded_packets) + kv("alac_small_packets", h.alac_small_packets) +
         kv("small_from_real_pcm", h.small_from_real_pcm) + kv("small_low_energy", h.small_low_energy) +
         kv("small_flush_zero_pad", h.small_flush_zero_pad) + kv("small_underflow", h.small_underflow) +
         kv("origin_real_audio", h.origin_real_audio) + kv("origin_real_low_energy", h.origin_real_low_energy) +
         kv("origin_flush_zero_pad", h.origin_flush_zero_pad) + kv("origin_encoder_drain", h.origin_encoder_drain) +
         kv("origin_underflow", h.origin_underflow) + " rtp_packet_clock_paced=true" +
         kv("rtp_pacing_late_events", h.rtp_pacing_late_events) +
         kv("rtp_pacing_reset_events", h.rtp_pacing_reset_events) +
         kv("rtp_pacing_max_late_us", h.rtp_pacing_max_late_us) +
         " audio_worker_exception=" + bool_text(h.audio_worker_exception) + " audio_worker_exception_detail=" +
         (h.audio_worker_exception_detail.empty() ? std::string("none") : h.audio_worker_exception_detail);
}

std::string final_counters_line(const StreamHandle& h) {
  auto kv = [](const char* key, uint64_t value) { return std::string(" ") + key + "=" + std::to_string(value); };
  return std::string("zeVAdez RTP_TRACE_STEP_09_STREAM_FINAL_COUNTERS:") + kv("packets_sent", h.packets_sent) +
         kv("bytes_sent", h.bytes_sent) + kv("pcm_ingress_frames", h.pcm_ingress_frames) +
         kv("pcm_queued_blocks", h.pcm_queued_blocks) + kv("pcm_rejected_blocks", h.pcm_rejected_blocks) +
         kv("pcm_overwritten_frames", h.pcm_overwritten_frames) +
         kv("homepod_translator_blocks", h.homepod_translator_blocks) +
         kv("homepod_translated_frames", h.homepod_translated_frames) +
         kv("homepod_overwritten_frames", h.homepod_overwritten_frames) +
         kv("alac_encoded_packets", h.alac_encoded_packets) + kv("alac_small_packets", h.alac_small_packets) +
         kv("origin_real_audio", h.origin_real_audio) + kv("origin_real_low_energy", h.origin_real_low_energy) +
         kv("origin_flush_zero_pad", h.origin_flush_zero_pad) +
         " first_udp_send_ok=" + bool_text(h.first_udp_send_ok) +
         " m1_m10_transport_ok=" + bool_text(transport_chain_all_true(h.proof));
}

void close_stream_handle_steps(StreamHandle& h) {
  hot_path_trace_sink("zeVAdez STREAMHANDLE_CLOSE_ENTER");
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.closed = true;
    // Stops the translator and the audio worker without a flush. sender_stop is not raised here,
    // so the sender can go on taking packets while the worker finishes.
    signal_stream_handle_stop(h, false);
  }
  h.translator_cv.notify_all();
  h.worker_cv.notify_all();
  hot_path_trace_sink("zeVAdez STREAMHANDLE_CLOSE_JOIN_HOMEPOD_TRANSLATOR_BEGIN");
  join_if_joinable(h.translator_thread);
  hot_path_trace_sink("zeVAdez STREAMHANDLE_CLOSE_JOIN_HOMEPOD_TRANSLATOR_END");
  h.worker_cv.notify_all();
  hot_path_trace_sink("zeVAdez STREAMHANDLE_CLOSE_JOIN_AUDIO_BEGIN");
  join_if_joinable(h.audio_worker_thread);
  hot_path_trace_sink("zeVAdez STREAMHANDLE_CLOSE_JOIN_AUDIO_END");
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    // The audio worker has ended, so nothing joins the queue after this.
    if (h.discard_queued) h.packet_queue.clear();
    // Raised only now: set earlier, it could end the sender while the worker still had packets to
    // queue.
    h.sender_stop = true;
  }
  h.packet_cv.notify_all();
  hot_path_trace_sink("zeVAdez STREAMHANDLE_CLOSE_JOIN_SENDER_BEGIN");
  join_if_joinable(h.sender_thread);
  hot_path_trace_sink("zeVAdez STREAMHANDLE_CLOSE_JOIN_SENDER_END");
  std::string trace;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    // Closed after the sender's join, so no audio send can hit a closed or reused descriptor.
    close_socket_if_open(h.data_socket);
    wipe_rtp_stream_key(h.stream_key);  // every thread that encrypts is joined
    h.key_present = false;
    h.sender_started = false;
    h.translator_started = false;
    h.audio_worker_started = false;
    h.proof.m2_text += close_summary(h);
    if (h.audio_worker_exception) {
      // Overrides whatever M10 said before: an audio worker that ended by an exception fails the
      // proof. The final counters line is built after this and so sees the change.
      h.proof.m10 = false;
      h.proof.m10_text += " audio_worker_exception=true " + h.audio_worker_exception_detail;
      trace = "zeVAdez STREAMHANDLE_CLOSE_AUDIO_WORKER_EXCEPTION_SEEN: " + h.audio_worker_exception_detail;
    }
  }
  if (!trace.empty()) hot_path_trace_sink(trace);
  std::string counters;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    counters = final_counters_line(h);
  }
  hot_path_trace_sink(counters);
  hot_path_trace_sink("zeVAdez STREAMHANDLE_CLOSE_EXIT_NORMAL");
}

}  // namespace

StreamHandle::~StreamHandle() {
  // A thread must never outlive the handle it reads, whatever an earlier
  // close left behind.
  (void)close_stream_handle(*this);
  // The close returns early once closed, sender_stop and pipeline_stop are all set, even if the
  // earlier close threw while joining the sender. Destroying a std::thread that is still joinable
  // terminates the process, so this pass joins any that remain.
  stop_and_join_all(*this);
  close_socket_if_open(data_socket);
  destroy_alac_lane_encoder(alac_encoder);
}

// The flush flag is overwritten, so passing false also withdraws a flush asked for earlier. The
// sender is left alone: neither sender_stop nor packet_cv is touched.
void signal_stream_handle_stop(StreamHandle& h, bool flush) {
  h.pipeline_stop = true;
  h.translator_stop = true;
  h.flush_requested = flush;
  h.translator_cv.notify_all();
  h.worker_cv.notify_all();
  h.progress_cv.notify_all();
}

void discard_queued_stream_audio(StreamHandle& h) {
  std::lock_guard<std::mutex> lock(h.mutex);
  // Stays set, so the close clears the packet queue a second time after the worker's join and
  // catches a packet queued in between.
  h.discard_queued = true;
  // The sender takes nothing more: the packets queued go now, and the workers
  // queue no other (see claim_send_after_wait for the one in its hands).
  h.packet_queue.clear();
  h.worker_cv.notify_all();
}

void discard_active_stream_audio() {
  // Held across the whole call, so the handle stays published while it is used, provided that
  // whoever withdraws it takes this mutex first.
  std::lock_guard<std::mutex> lock(g_active_stream_handle.mutex);
  if (g_active_stream_handle.handle != nullptr) discard_queued_stream_audio(*g_active_stream_handle.handle);
}

bool close_stream_handle(StreamHandle& h) {
  // Exceptions turn into a false result, since the destructor also calls this and one leaving a
  // destructor would end the process.
  try {
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      // All three flags are needed: a close that threw before it reached the sender has closed and
      // pipeline_stop set but not sender_stop, and the next call must run the steps again.
      if (h.closed && h.sender_stop && h.pipeline_stop) {
        hot_path_trace_sink("zeVAdez STREAMHANDLE_CLOSE_ALREADY_CLOSED");
        return true;
      }
    }
    close_stream_handle_steps(h);
    return true;
  } catch (const std::exception& e) {
    hot_path_trace_sink(std::string("zeVAdez STREAMHANDLE_CLOSE_EXCEPTION: ") + e.what());
  } catch (...) {
    hot_path_trace_sink("zeVAdez STREAMHANDLE_CLOSE_SEH_OR_UNKNOWN_EXCEPTION");
  }
  return false;
}

void destroy_stream_handle(StreamHandle& h) {
  (void)close_stream_handle(h);
  stop_and_join_all(h);
  std::lock_guard<std::mutex> lock(h.mutex);
  close_socket_if_open(h.data_socket);
  destroy_alac_lane_encoder(h.alac_encoder);
  // Only the containers are emptied; counters such as pcm_queue_frames keep their last values.
  h.pcm_queue.clear();
  h.pcm_block_infos.clear();
  h.homepod_queue.clear();
  h.homepod_block_infos.clear();
  h.packet_queue.clear();
}

bool handle_encoder_available(const StreamHandle& h) { return h.alac_encoder != nullptr && h.alac_encoder->available; }

void note_feedback_answered(StreamHandle& h) {
  std::lock_guard<std::mutex> lock(h.mutex);
  h.sent_frames_at_answered_feedback = h.sent_frames;
  // Read under the same lock as sent_frames, so the pair describes one moment.
  h.answered_feedback_ns = h.sender_clock.now_ns();
}

uint64_t handle_encoder_dropped_blocks(const StreamHandle& h) {
  return h.alac_encoder != nullptr ? h.alac_encoder->dropped_blocks : 0;
}

std::string handle_encoder_backend(const StreamHandle& h) {
  return h.alac_encoder != nullptr ? h.alac_encoder->backend : "null";
}

std::string handle_encoder_last_error(const StreamHandle& h) {
  return h.alac_encoder != nullptr ? h.alac_encoder->last_error : "encoder allocation failed";
}

void mark_render_extension_proof_removed(StreamHandle& h) {
  h.proof.m15 = true;
  h.proof.m15_text = "removed_in_WIN015C8";
}

void record_audio_chain_counters(StreamHandle& h, const AudioChainCounters& counters) {
  std::lock_guard<std::mutex> lock(h.mutex);
  set_buffer_progress_proof(h.proof, counters, h.audio_worker_exception, h.audio_worker_exception_detail);
}

TransportChainProof snapshot_stream_chain_proof(StreamHandle& h) {
  std::lock_guard<std::mutex> lock(h.mutex);
  // The returned copy is made before the lock guard is destroyed, so no writer holding the mutex
  // can change it half way.
  return h.proof;
}

void set_volume(StreamHandle& h, float gain) {
  if (std::isnan(gain)) return;  // no level at all: keep the one in force
  std::lock_guard<std::mutex> lock(h.mutex);
  // The lower bound keeps the gain above zero: 0.0 is stored as 3.1622776e-6, and 1.5 as 1.0.
  h.volume_gain = std::clamp(gain, 3.1622776e-6f, 1.0f);
}

void note_rtp_packet_clock(StreamHandle& h, uint16_t sequence, uint32_t timestamp, uint64_t length, uint32_t frames) {
  note_rtp_packet_clock_at(h.packet_clock, sequence, timestamp, length, frames, h.sender_clock.now_ns());
}

std::string format_rtp_packet_clock_report(StreamHandle& h, const std::string& prefix) {
  RtpPacketClockStats copy;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    // Copied under the mutex and formatted after its release, so building the text delays none of
    // the stream's threads.
    copy = h.packet_clock;
  }
  return format_rtp_packet_clock_stats(copy, prefix);
}
