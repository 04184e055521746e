/*
 * Works out from a contract whether its stream is buffered and which latency bounds apply.
 */
#include "control/stream_contract.h"

#include "core/env.h"

StreamContract init_stream_contract() { return StreamContract{}; }

bool is_buffered_stream(const StreamContract& contract) {
  return contract.airplay_buffered_audio || contract.setup_stream_type == 103;
}

uint32_t effective_latency_min(const StreamContract& c) {
  // The flag marks an override, not the value, so an override of 0 holds while a session value of
  // 0 counts as unset.
  if (c.latency_min_override_set) return c.latency_min_override;
  if (c.latency_min_frames != 0) return c.latency_min_frames;
  return env_flag_basic("DUVURAV_ALLOW_EXPERIMENTAL_LATENCY0") ? 0 : 22050;
}

uint32_t effective_latency_max(const StreamContract& c) {
  if (c.latency_max_override_set) return c.latency_max_override;
  return c.latency_max_frames != 0 ? c.latency_max_frames : 132300;
}
