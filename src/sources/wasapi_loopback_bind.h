#pragma once
// Binding the loopback capture to an output: choosing the sink, starting a
// record stream on its monitor in a format the conversion reads, and the
// re-bind procedure around it (one attempt for the first bind; back-off
// retries within a time budget, always on the current default output, for a
// hot re-bind). A re-bind touches nothing of the receiver session: only the
// capture's source generation moves. Capture thread only.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/stop_flag.h"
#include "platform/audio_capture.h"
#include "sources/capture_conversion.h"
#include "sources/wasapi_capture_config.h"
#include "sources/wasapi_capture_stats.h"
#include "sources/wasapi_endpoint_notification.h"

struct BoundLoopbackDevice {
  AudioRecordStreamPtr stream;  // started record stream, or none
  std::optional<CaptureMixFormat> mix_format;
  std::string device_id;    // escaped sink name, empty when not read
  std::string device_name;  // escaped description, empty when not read
  uint32_t device_state = 0;
  // The server's number for the sink: with the name, which output this is (a
  // sink unloaded and loaded again under its name is another, on its own clock).
  uint32_t sink_index = 0;
};

struct WasapiCaptureResult {
  uint64_t callbacks = 0;
  uint64_t rebind_attempts = 0;
  uint64_t rebind_successes = 0;
  uint64_t source_generation = 1;
  uint64_t frames = 0;
  uint64_t samples = 0;
  uint64_t discontinuity_blocks = 0;
  std::string device_name;
  std::string error;
};

// One capture run's state, shared by the loop and the re-bind.
struct LoopbackCaptureRun {
  LoopbackCaptureRun(const WasapiCaptureConfig& run_config, StopFlag& run_stop,
                     WasapiCaptureResult& run_result, AudioServer* run_server,
                     std::shared_ptr<EndpointNotificationClient> run_client)
      : config(run_config), stop(run_stop), result(run_result), server(run_server), client(std::move(run_client)) {}

  BoundLoopbackDevice bound;
  uint64_t source_generation = 1;
  uint64_t endpoint_generation = 1;
  // Moves with a re-bind to another output than the one before: a clock of
  // its own. A re-bind to the same output (after a hiccup) leaves it.
  uint64_t device_generation = 1;
  bool first_block_pending = true;
  const WasapiCaptureConfig& config;
  StopFlag& stop;
  WasapiCaptureResult& result;
  AudioServer* server;
  std::shared_ptr<EndpointNotificationClient> client;
  std::array<uint32_t, 4> backoff_ms{100, 250, 500, 1000};
};

// The sink to bind, as an index into `sinks`: for a non-negative ordinal the
// sink whose escaped name is `wanted_id`, else the one at the ordinal; then
// the default; none when nothing matches.
[[nodiscard]] std::optional<size_t> choose_loopback_sink(const std::vector<AudioSinkInfo>& sinks,
                                                         const std::string& default_sink, int32_t device_index,
                                                         const std::string& wanted_id);
// The buffer duration in ms that a bind requests: 0 means 60, clamped to 10..2000.
[[nodiscard]] uint32_t loopback_buffer_ms(uint32_t configured_ms);
// "0x" + lower-case hex without leading zeros.
[[nodiscard]] std::string hresult_text(uint32_t code);

void release_bound_loopback_device(BoundLoopbackDevice& bound);
// True when the stream is started; `code` holds the status of the last step tried.
[[nodiscard]] bool bind_wasapi_loopback_device(AudioServer* server, const WasapiCaptureConfig& config,
                                               BoundLoopbackDevice& bound, uint32_t& code);
[[nodiscard]] bool rebind_wasapi_endpoint(LoopbackCaptureRun& run, const std::string& reason, bool initial);
// Hands one line to the capture's log sink (an empty sink drops it).
void log_capture_line(const WasapiCaptureConfig& config, const std::string& line);
// Moves the notification client's queued lines into the log sink, oldest first.
void drain_event_lines_to_log(LoopbackCaptureRun& run);
// The capture thread's statistics update for the run's current binding.
void publish_run_stats(const LoopbackCaptureRun& run, const WasapiStatsUpdate& packet_fields);
