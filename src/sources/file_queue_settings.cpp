/*
 * Turns a requested prebuffer, a first block size and the live push size into the full set of
 * limits for one file pump. The prebuffer alone picks one of two tables of variable names and
 * defaults; each limit is then read from the environment under the chosen table's names. Limits
 * that depend on others come last, so they are built from values already floored.
 */
#include "sources/file_queue_settings.h"

#include <algorithm>

#include "sources/block_pump_choice.h"

namespace {

struct ModeVariables {
  const char* queue_max;
  uint64_t queue_max_default;
  const char* queue_low;
  uint64_t queue_low_default;
  const char* queue_target;
  uint64_t queue_target_default;
  const char* soft_max;
  uint64_t soft_max_default;
  const char* read_frames;
  uint64_t read_frames_default;
};

// A request of up to 1408 frames lands here, and of exactly 1409 in the table below.
constexpr ModeVariables kSmallMode = {
    "DUVURAV_BETA1A_FILE_QUEUE_MAX_FRAMES",     2112, "DUVURAV_BETA1A_FILE_QUEUE_LOW_FRAMES",     704,
    "DUVURAV_BETA1A_FILE_QUEUE_TARGET_FRAMES",  1408, "DUVURAV_BETA1A_RESERVOIR_SOFT_MAX_FRAMES", 1408,
    "DUVURAV_BETA1A_PRODUCER_READ_FRAMES",      1408};
constexpr ModeVariables kSafeMode = {
    "DUVURAV_WIP016G_SOURCE_QUEUE_MAX_FRAMES",     882000, "DUVURAV_WIP016G_SOURCE_QUEUE_LOW_FRAMES",     176400,
    "DUVURAV_WIP016G_SOURCE_QUEUE_TARGET_FRAMES",  352800, "DUVURAV_WIP016G_RESERVOIR_SOFT_MAX_FRAMES", 176400,
    "DUVURAV_WIP016G_PRODUCER_READ_FRAMES",        5632};

// Used for the two limits that can block the pump; the message names the variable, so a raised
// setting can be traced.
uint64_t floored(const char* variable, uint64_t value, std::string& lines) {
  if (value >= kFileQueueFloorFrames) return value;
  lines += "duVUrav WIP016G_FILE_QUEUE_SETTING_FLOORED: setting=" + std::string(variable) + " value=" +
           std::to_string(value) + " floor_frames=" + std::to_string(kFileQueueFloorFrames) +
           " reason=smaller_value_would_stall_the_pump\n";
  return kFileQueueFloorFrames;
}

}  // namespace

FileQueueSettings make_file_queue_settings(uint64_t initial_block_frames, uint64_t requested_prebuffer_frames,
                                           uint32_t live_push_frames, std::string& floor_lines) {
  FileQueueSettings s;
  s.small_mode = requested_prebuffer_frames <= 1408;
  const ModeVariables& v = s.small_mode ? kSmallMode : kSafeMode;
  const uint64_t initial = initial_block_frames == 0 ? 352 : initial_block_frames;
  // The largest of the three wins: an initial size of 0 with a live push of 1024 gives 1024.
  s.consumer_block_frames = std::max<uint64_t>({352, initial, live_push_frames});
  // Small mode ignores the exact request, even 0. In safe mode the variable can raise the request
  // but not lower it: 44100 becomes 176400 by default.
  s.effective_prebuffer_frames =
      s.small_mode ? 1408
                   : std::max(requested_prebuffer_frames, env_u64_or_default("DUVURAV_WIP016G_FILE_PREBUFFER_FRAMES", 176400));
  s.queue_max_frames = floored(v.queue_max, env_u64_or_default(v.queue_max, v.queue_max_default), floor_lines);
  s.queue_low_frames = env_u64_or_default(v.queue_low, v.queue_low_default);
  s.queue_target_frames = env_u64_or_default(v.queue_target, v.queue_target_default);
  // Needs the floored queue maximum from above, which keeps the result between 352 and that
  // maximum. With a maximum of 1000 and a target of 1408, refilling stops at 1000.
  s.refill_ceiling_frames = std::min(std::max<uint64_t>(352, s.queue_target_frames), s.queue_max_frames);
  s.reservoir_soft_max_frames = floored(v.soft_max, env_u64_or_default(v.soft_max, v.soft_max_default), floor_lines);
  s.producer_read_frames = env_u64_or_default(v.read_frames, v.read_frames_default);
  s.stall_warn_ms = env_u64_or_default("DUVURAV_WIP016G_DECODER_STALL_WARN_MS", 50);
  return s;
}
