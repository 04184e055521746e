/*
 * Holds the two waits in which the ends of the file queue sleep, and the room test that decides
 * when the next read may start. Each wait has its own condition variable and an absolute deadline,
 * and returns nothing, so the caller must look at the queue again to learn what ended it.
 */
#include "sources/private_file_queue.h"

#include <algorithm>

PrivateFileQueue::PrivateFileQueue(std::string file_path, const FileQueueSettings& queue_settings,
                                   const std::atomic<bool>& stop_flag, bool loop, uint64_t start)
    : path(std::move(file_path)),
      settings(queue_settings),
      stop(stop_flag),
      loop_audio_file(loop),
      start_frame(start),
      logical_decoded_frame(start),
      file_local_decoded_frame(start),
      logical_consumed_frame(start) {}

void wait_for_file_queue_data(PrivateFileQueue& queue, std::unique_lock<std::mutex>& lock,
                              std::chrono::steady_clock::time_point deadline) {
  queue.data_ready.wait_until(lock, deadline,
                              [&] { return queue.stop.load() || !queue.queued_samples.empty() || queue.producer_done; });
}

bool file_queue_has_room_for_a_read(const PrivateFileQueue& queue) {
  const uint64_t ceiling = queue.settings.refill_ceiling_frames;
  // A read above the ceiling is cut to it, or it would never fit: ceiling 1000 and read 4000 need
  // an empty queue.
  const uint64_t read = std::min(ceiling, std::max<uint64_t>(kFileQueueFloorFrames, queue.settings.producer_read_frames));
  const uint64_t queued = queued_frames(queue);
  // The first test keeps the unsigned subtraction from wrapping when the queue is over its
  // ceiling.
  return queued < ceiling && ceiling - queued >= read;
}

void wait_for_file_queue_space(PrivateFileQueue& queue, std::unique_lock<std::mutex>& lock,
                               std::chrono::steady_clock::time_point deadline) {
  queue.space_ready.wait_until(lock, deadline,
                               [&] { return queue.stop.load() || file_queue_has_room_for_a_read(queue); });
}
