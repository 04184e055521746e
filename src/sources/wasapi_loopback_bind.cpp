/*
 * Picks an output, opens a record stream on its monitor and moves the capture to the default
 * output on a hot re-bind. rebind_wasapi_endpoint drives it: each attempt calls
 * bind_wasapi_loopback_device, then complete_bind updates the run and publishes statistics, or
 * fail_bind sets the error text. Between hot attempts it waits on the notification client, so a
 * device event can cut the back-off short. The bound identity is kept twice: in the run without a
 * lock, and in the client under its mutex for the event callbacks.
 */
#include "sources/wasapi_loopback_bind.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "net/safe_text.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

uint64_t elapsed_ms_since(SteadyClock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Logged for success and failure alike. A bind that fails before a sink is chosen shows empty
// texts, because binding clears them first.
void log_attempt(const LoopbackCaptureRun& run, const std::string& reason, bool initial, uint64_t attempt,
                 const WasapiCaptureConfig& bind_config, uint32_t code) {
  log_capture_line(run.config, std::string("duVUrav WASAPI_HOT_REBIND_ATTEMPT: initial=") +
                                   (initial ? "true" : "false") + " attempt=" + std::to_string(attempt) +
                                   " reason=" + reason + " device_id=" + quoted(run.bound.device_id) +
                                   " device_name=" + quoted(run.bound.device_name) + " activate_initialize_start_hr=" +
                                   hresult_text(code) + " device_index=" + std::to_string(bind_config.device_index));
}

// The first bind leaves the generations as they are; a hot one raises source and endpoint
// generation even on the same output. If x number 7 comes back as x number 9, device_generation
// rises as well; if it is still number 7, it does not.
void complete_bind(LoopbackCaptureRun& run, bool initial, const std::string& old_id, uint32_t old_sink_index,
                   SteadyClock::time_point start) {
  if (!initial) {
    ++run.source_generation;
    ++run.endpoint_generation;
    ++run.result.rebind_successes;
    // The name alone can lie: a sink loaded again under it is another output.
    if (run.bound.device_id != old_id || run.bound.sink_index != old_sink_index) ++run.device_generation;
  }
  run.result.source_generation = run.source_generation;
  run.result.device_name = run.bound.device_name;
  run.first_block_pending = true;
  {
    // Event callbacks read this pair to decide whether a removal concerns the capture, so both
    // change under one lock.
    const std::lock_guard lock(run.client->mutex);
    run.client->bound_endpoint_id = run.bound.device_id;
    run.client->bound_sink_index = run.bound.sink_index;
  }
  // No packet yet: zero frame counts leave the running totals alone while the new generations and
  // names become visible.
  WasapiStatsUpdate bind_update;
  bind_update.first_block = true;
  publish_run_stats(run, bind_update);
  log_capture_line(run.config,
                   std::string("duVUrav WASAPI_HOT_REBIND_SUCCESS: initial=") + (initial ? "true" : "false") +
                       " old_device_id=" + quoted(old_id) + " new_device_id=" + quoted(run.bound.device_id) +
                       " source_generation_new=" + std::to_string(run.source_generation) +
                       " endpoint_generation=" + std::to_string(run.endpoint_generation) +
                       " elapsed_ms=" + std::to_string(elapsed_ms_since(start)) + " h11o_epoch_reset_required=" +
                       (initial ? "false" : "true") + " airplay_transport_rebuilt=false");
}

void fail_bind(LoopbackCaptureRun& run, bool initial, uint64_t attempts, uint64_t elapsed_ms, uint32_t code) {
  run.result.error =
      std::string(initial ? "Initial WASAPI bind failed " : "WASAPI hot rebind failed ") + hresult_text(code);
  log_capture_line(run.config, "duVUrav WASAPI_HOT_REBIND_FAILED: attempts=" + std::to_string(attempts) +
                                   " elapsed_ms=" + std::to_string(elapsed_ms) + " last_hr=" + hresult_text(code) +
                                   " action=" + (initial ? "return_error" : "source_failed_no_rtsp_rebuild"));
}

}  // namespace

std::optional<size_t> choose_loopback_sink(const std::vector<AudioSinkInfo>& sinks, const std::string& default_sink,
                                           int32_t device_index, const std::string& wanted_id) {
  // With sinks A, B, C, ordinal 1 and id C give index 2; an unknown id gives index 1. Ordinal 5
  // with an unknown id falls through to the default. A negative ordinal skips the id too.
  if (device_index >= 0) {
    if (!wanted_id.empty()) {
      for (size_t i = 0; i < sinks.size(); ++i) {
        if (escape_control_bytes(sinks[i].name) == wanted_id) return i;
      }
    }
    if (static_cast<size_t>(device_index) < sinks.size()) return static_cast<size_t>(device_index);
  }
  for (size_t i = 0; i < sinks.size(); ++i) {
    if (!default_sink.empty() && sinks[i].name == default_sink) return i;
  }
  return std::nullopt;
}

uint32_t loopback_buffer_ms(uint32_t configured_ms) {
  // Zero is replaced before the clamp, so it gives 60 and not the lower bound 10.
  return std::clamp<uint32_t>(configured_ms == 0 ? 60 : configured_ms, 10, 2000);
}

std::string hresult_text(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", code);
  return text;
}

void release_bound_loopback_device(BoundLoopbackDevice& bound) {
  bound.stream.reset();
  bound.mix_format.reset();
  bound.device_id.clear();
  bound.device_name.clear();
  bound.device_state = 0;
  bound.sink_index = 0;
}

bool bind_wasapi_loopback_device(AudioServer* server, const WasapiCaptureConfig& config, BoundLoopbackDevice& bound,
                                 uint32_t& code) {
  release_bound_loopback_device(bound);
  code = kAudioFail;
  if (server == nullptr) return false;
  code = ensure_audio_server_connected(*server);
  if (code != kAudioOk) return false;
  std::vector<AudioSinkInfo> sinks;
  std::string default_sink;
  code = list_audio_sinks(*server, sinks, default_sink);
  if (code != kAudioOk) return false;
  const std::optional<size_t> chosen = choose_loopback_sink(sinks, default_sink, config.device_index, config.device_id);
  if (!chosen) {
    // Listing succeeded, so code still says ok here and must be overwritten for the caller's
    // failure report.
    code = kAudioFail;
    return false;
  }
  const AudioSinkInfo& sink = sinks[*chosen];
  bound.device_id = escape_control_bytes(sink.name);
  bound.device_name = escape_control_bytes(sink.description);
  bound.device_state = kDeviceStateActive;
  bound.sink_index = sink.index;
  AudioRecordFormat format;
  // The server gets the raw name; the escaped form serves logs and comparisons. If opening fails,
  // id and name stay set, so the attempt's log line can name the sink.
  bound.stream =
      open_monitor_record_stream(*server, sink.name, loopback_buffer_ms(config.capture_buffer_ms), format, code);
  if (!bound.stream) return false;
  // Float at the sink's own rate, with the sink's channel map: a format the
  // conversion always reads and folds into stereo by its own table.
  bound.mix_format = CaptureMixFormat{
      kWaveFormatIeeeFloat, format.channels, format.sample_rate, 32, 0, CaptureSubformat::None, format.positions};
  return true;
}

void log_capture_line(const WasapiCaptureConfig& config, const std::string& line) {
  if (config.log_sink) config.log_sink(line);
}

void drain_event_lines_to_log(LoopbackCaptureRun& run) {
  // The drain returns its own list, so the log sink runs without the client's mutex held.
  for (const std::string& line : drain_endpoint_event_lines(*run.client)) log_capture_line(run.config, line);
}

void publish_run_stats(const LoopbackCaptureRun& run, const WasapiStatsUpdate& packet_fields) {
  // Packet fields pass through; generations and endpoint state are overwritten from the run, so
  // callers can leave those at zero.
  WasapiStatsUpdate update = packet_fields;
  update.source_generation = run.source_generation;
  update.endpoint_generation = run.endpoint_generation;
  update.endpoint_state = run.bound.device_state;
  publish_wasapi_capture_stats(g_wasapi_capture_stats, update, run.bound.device_id, run.bound.device_name);
}

// False means either a failed bind, with result.error set, or a stop request, which leaves the
// error untouched.
bool rebind_wasapi_endpoint(LoopbackCaptureRun& run, const std::string& reason, bool initial) {
  const SteadyClock::time_point start = SteadyClock::now();
  // Copied because releasing the device clears both, and complete_bind compares against them.
  const std::string old_id = run.bound.device_id;
  const uint32_t old_sink_index = run.bound.sink_index;
  uint32_t code = kAudioFail;
  if (!initial) {
    log_capture_line(run.config, "duVUrav WASAPI_HOT_REBIND_BEGIN: reason=" + reason +
                                     " old_device_id=" + quoted(old_id) +
                                     " source_generation_old=" + std::to_string(run.source_generation) +
                                     " airplay_transport_preserved=true rtsp_rebuild=false rtp_clock_mutation=false");
    release_bound_loopback_device(run.bound);
  }
  WasapiCaptureConfig bind_config = run.config;
  if (!initial) {
    // A hot re-bind follows the current default output, whatever the run began on.
    bind_config.device_index = -1;
    bind_config.device_id.clear();
  }
  if (run.stop.load()) return false;
  for (uint64_t attempt = 1;; ++attempt) {
    if (!initial) ++run.result.rebind_attempts;
    const bool bound = bind_wasapi_loopback_device(run.server, bind_config, run.bound, code);
    log_attempt(run, reason, initial, attempt, bind_config, code);
    if (bound) {
      complete_bind(run, initial, old_id, old_sink_index, start);
      return true;
    }
    const uint64_t elapsed = elapsed_ms_since(start);
    // The first bind, or a run with hot_rebind off, gets a single attempt. The budget is checked
    // only after a failure, so an attempt can start past it: failing at 14900 of 15000 ms still
    // waits and tries again.
    if (initial || !run.config.hot_rebind || elapsed >= run.config.rebind_timeout_ms) {
      fail_bind(run, initial, attempt, elapsed, code);
      return false;
    }
    // Attempts 1 to 4 wait up to 100, 250, 500 and 1000 ms; from the fifth on the index stays at
    // 3, so 1000 again.
    const size_t backoff_index = std::min<size_t>(attempt - 1, run.backoff_ms.size() - 1);
    (void)wait_endpoint_notification(*run.client, run.backoff_ms[backoff_index]);
    // Logs events queued during the wait, since this loop can hold the capture thread for the
    // whole budget.
    drain_event_lines_to_log(run);
    if (run.stop.load()) return false;
  }
}
