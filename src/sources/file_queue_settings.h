#pragma once
// The settings of one bounded file queue pump, fixed at its start from the
// requested prebuffer (small or safe mode) and the environment. Stateless; any thread.
#include <cstdint>
#include <string>

// The smallest queue ceiling and reservoir soft maximum: one packet. A
// setting below it would leave the producer or the consumer waiting forever.
inline constexpr uint64_t kFileQueueFloorFrames = 352;

struct FileQueueSettings {
  bool small_mode = false;  // requested prebuffer of at most 1408 frames
  uint64_t consumer_block_frames = 352;
  uint64_t effective_prebuffer_frames = 0;
  uint64_t queue_max_frames = 0;
  uint64_t queue_low_frames = 0;     // reported only
  uint64_t queue_target_frames = 0;  // as read, before the floor
  uint64_t refill_ceiling_frames = 0;
  uint64_t reservoir_soft_max_frames = 0;
  uint64_t producer_read_frames = 0;
  uint64_t stall_warn_ms = 50;
};

// floor_lines receives one line for each setting raised to the floor.
[[nodiscard]] FileQueueSettings make_file_queue_settings(uint64_t initial_block_frames,
                                                         uint64_t requested_prebuffer_frames,
                                                         uint32_t live_push_frames, std::string& floor_lines);
