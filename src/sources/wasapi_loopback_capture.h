#pragma once
// The loopback capture of a live session: turns what an output plays into
// blocks of signed 16-bit stereo at the target rate, each handed with its
// block info to the sink, following device changes by hot re-binding. Runs on
// the calling thread (the playback worker's) until `stop` is raised, the sink
// refuses a block or the capture fails.
#include <atomic>
#include <cstdint>
#include <string>

#include "sources/wasapi_capture_config.h"
#include "sources/wasapi_loopback_bind.h"

// Status codes after which a hot re-bind is tried (when allowed).
[[nodiscard]] bool is_capture_invalidation_code(uint32_t code);

// A request raised before a re-bind that already answered it: the device
// removed or unusable is no longer the bound one (by name and the server's
// number: a sink loaded again under the removed one's name is another), or
// the new default is already bound. Taking it would start a second, needless
// generation.
[[nodiscard]] bool is_stale_rebind_request(const std::string& reason, const std::string& device_id,
                                           uint32_t sink_index, const BoundLoopbackDevice& bound);

[[nodiscard]] WasapiCaptureResult capture_wasapi_loopback(const WasapiCaptureConfig& config, StopFlag& stop,
                                                          const WasapiBlockSink& sink);
[[nodiscard]] WasapiCaptureResult run_wasapi_loopback_capture(const WasapiCaptureConfig& config,
                                                              StopFlag& stop, const WasapiBlockSink& sink);
