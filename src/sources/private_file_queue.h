#pragma once
// The bounded queue between the file decoder thread (producer) and the pump
// that feeds the session's reservoir (consumer). `mutex` guards the queued
// samples, the four flags and decoder_name; it is held only for a bounded
// wait, one take or push and short reads, never while either side calls out.
// The counters are atomics that both threads touch.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "sources/file_queue_settings.h"

struct PrivateFileQueue {
  PrivateFileQueue(std::string file_path, const FileQueueSettings& queue_settings, const std::atomic<bool>& stop_flag,
                   bool loop, uint64_t start);

  std::mutex mutex;
  std::condition_variable data_ready;   // broadcast by the producer after a push and at its end
  std::condition_variable space_ready;  // broadcast by the consumer after a take and at its end
  std::deque<int16_t> queued_samples;
  bool producer_done = false;
  bool open_failed = false;
  bool decode_failed = false;  // the file gave no audio, or its decode ended on an error
  bool end_of_file = false;
  std::string decoder_name = "unknown";

  // Fixed for the pump's life; read by both threads without the mutex.
  const std::string path;
  const FileQueueSettings settings;
  const std::atomic<bool>& stop;
  const bool loop_audio_file;
  const uint64_t start_frame;

  std::atomic<uint64_t> logical_decoded_frame;
  std::atomic<uint64_t> file_local_decoded_frame;
  std::atomic<uint64_t> logical_consumed_frame;
  std::atomic<uint64_t> completed_loops{0};
  // The file's length, learnt when a looping file first ends; 0 until then.
  std::atomic<uint64_t> file_frames{0};
  std::atomic<uint64_t> loop_reopen_failures{0};
  std::atomic<uint64_t> producer_blocks{0};
  std::atomic<uint64_t> producer_stalls{0};
  std::atomic<uint64_t> producer_backpressure_sleeps{0};
  std::atomic<uint64_t> read_ms_last{0};
  std::atomic<uint64_t> read_ms_max_1s{0};
  std::atomic<uint64_t> decoded_frames_delta{0};
};

[[nodiscard]] inline uint64_t queued_frames(const PrivateFileQueue& queue) { return queue.queued_samples.size() / 2; }

// With the mutex held: the queue has room for one whole producer read (the
// whole ceiling when a read is larger). The producer decodes only then, so a
// consumer's every small take does not wake it for a small read.
[[nodiscard]] bool file_queue_has_room_for_a_read(const PrivateFileQueue& queue);

// Both with the mutex held through lock; return at the deadline at the latest.
void wait_for_file_queue_data(PrivateFileQueue& queue, std::unique_lock<std::mutex>& lock,
                              std::chrono::steady_clock::time_point deadline);
void wait_for_file_queue_space(PrivateFileQueue& queue, std::unique_lock<std::mutex>& lock,
                               std::chrono::steady_clock::time_point deadline);
