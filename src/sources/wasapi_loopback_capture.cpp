/*
 * Takes packets from a bound loopback stream on the calling thread, turns each into 16-bit stereo
 * at the target rate and hands it to the sink. After the initial bind, capture_pass repeats until
 * the stop flag is up or a pass returns Leave. A pass answers a pending device change first, then
 * either waits briefly or drains the queued packets. Re-bind requests arrive through the shared
 * notification client, as an atomic flag plus fields guarded by its mutex. The source generation
 * ties converter state and block info to the device that produced the packets.
 */
#include "sources/wasapi_loopback_capture.h"

#include "core/clock.h"
#include "core/mmcss_scope.h"
#include "core/text.h"
#include "platform/pcm_resampler.h"
#include "sources/capture_conversion.h"

namespace {

constexpr int32_t kCaptureMmcssPriority = 1;   // high
constexpr int32_t kCaptureThreadPriority = 2;  // highest
// The capture sleeps in the record stream until the server hands it a
// packet; with none coming (an idle output) it still looks at its stop flag
// and at device changes this often.
constexpr uint32_t kLongestPacketWaitMs = 20;

// Next keeps the outer loop running and Leave ends the capture. Neither means success or failure
// by itself: a packet that could not be converted gives Next, and a sink that refuses a block
// gives Leave with no error text.
enum class PassEnd { Next, Leave };

struct CaptureLoop {
  LoopbackCaptureRun& run;
  const WasapiBlockSink& sink;
  uint32_t target_rate = 44100;
  CapturePacket packet;
  bool empty_conversion_logged = false;
  // The rate converter of the bound device's generation: its state runs on
  // across packets, and a new device starts a new one.
  PcmResamplerPtr resampler;
  uint32_t resampler_rate = 0;
  uint64_t resampler_generation = 0;
  std::vector<int16_t> resampled;
};

void publish_failure(const LoopbackCaptureRun& run, uint32_t code) {
  WasapiStatsUpdate update;
  update.result_code = code;
  publish_run_stats(run, update);
}

// A failed packet call: hot re-bind on an invalidation (when allowed), else the error.
PassEnd handle_capture_failure(CaptureLoop& loop, const char* api, const char* error_prefix, uint32_t code,
                               bool stop_on_failed_rebind) {
  LoopbackCaptureRun& run = loop.run;
  if (run.config.hot_rebind && is_capture_invalidation_code(code)) {
    log_capture_line(run.config, std::string("duVUrav WASAPI_CAPTURE_INVALIDATED: api=") + api +
                                     " hr=" + hresult_text(code) + " action=hot_rebind");
    // After a successful re-bind the caller goes back to the outer loop, so the next pass starts
    // with a fresh size query on the newly bound stream.
    if (rebind_wasapi_endpoint(run, std::string(api) + "_invalidated", false)) return PassEnd::Next;
    // A re-bind that fails while draining also raises the stop flag; one that fails after the size
    // query at the start of a pass only leaves the loop.
    if (stop_on_failed_rebind) run.stop.store(true);
    return PassEnd::Leave;
  }
  run.result.error = std::string(error_prefix) + hresult_text(code);
  return PassEnd::Leave;
}

// Must run before first_block_pending is cleared, since it copies that flag into the block's info.
qom::WasapiLoopbackBlockInfo block_info(const LoopbackCaptureRun& run, const CapturePacket& packet,
                                        uint32_t output_frames) {
  qom::WasapiLoopbackBlockInfo info;
  info.source_generation = run.source_generation;
  info.device_generation = run.device_generation;
  info.source_epoch_first_block = run.first_block_pending;
  info.device_position = packet.device_position;
  info.wasapi_qpc_100ns = packet.qpc_100ns;
  info.timestamp_from_qpc = packet.qpc_100ns != 0;
  // The packet's time is in units of 100 ns, so 12345678 becomes 1234567 us. Zero counts as no
  // time given: the local monotonic clock stands in, and timestamp_from_qpc tells the sink which
  // of the two it got.
  info.timestamp_us = info.timestamp_from_qpc ? packet.qpc_100ns / 10 : static_cast<uint64_t>(monotonic_us());
  info.device_sample_rate = run.bound.mix_format ? run.bound.mix_format->sample_rate : 0;
  info.device_frames = packet.frames;
  info.output_frames = output_frames;
  info.capture_flags = packet.flags;
  info.data_discontinuity = (packet.flags & qom::kBufferFlagDataDiscontinuity) != 0;
  info.silent_buffer = (packet.flags & qom::kBufferFlagSilent) != 0;
  return info;
}

// Logs one line per capture run, since a format that cannot be converted would otherwise log on
// every packet. Rate conversion failures share the same line and the same flag. With no mix format
// known, the default format's fields are printed.
void log_empty_conversion_once(CaptureLoop& loop) {
  if (loop.empty_conversion_logged) return;
  loop.empty_conversion_logged = true;
  const CaptureMixFormat format = loop.run.bound.mix_format.value_or(CaptureMixFormat{});
  log_capture_line(loop.run.config,
                   "duVUrav WASAPI_CAPTURE_CONVERSION_EMPTY: format_tag=" + std::to_string(format.format_tag) +
                       " bits_per_sample=" + std::to_string(format.bits_per_sample) +
                       " channels=" + std::to_string(format.channels) +
                       " sample_rate=" + std::to_string(format.sample_rate) + " action=packets_released_no_block");
}

// The packet's frames at the target rate; false when the converter failed.
bool convert_rate(CaptureLoop& loop, std::vector<int16_t>& block, uint32_t device_rate) {
  if (device_rate == loop.target_rate) return true;
  const uint64_t generation = loop.run.source_generation;
  // The generation is compared as well as the rate: two devices may both run at 48000 Hz, and
  // samples held over from the old one must not run into the new one's first block.
  if (!loop.resampler || loop.resampler_rate != device_rate || loop.resampler_generation != generation) {
    loop.resampler = open_pcm_resampler(device_rate, loop.target_rate);
    loop.resampler_rate = device_rate;
    loop.resampler_generation = generation;
  }
  // A converter that failed to open stays null, so opening is tried again on the next packet.
  if (!loop.resampler || !resample_pcm(*loop.resampler, block, loop.resampled)) return false;
  // Swapping hands over the result without a copy and leaves the old storage in the loop for the
  // next packet.
  block.swap(loop.resampled);
  return true;
}

// Converts and delivers the packet just taken; Leave when the sink refused it.
// A packet too short to complete an output frame still counts in the stats.
PassEnd deliver_packet(CaptureLoop& loop) {
  LoopbackCaptureRun& run = loop.run;
  const CapturePacket& packet = loop.packet;
  const auto* bytes = reinterpret_cast<const uint8_t*>(packet.samples.data());
  // The sample storage is declared as float but passed on as raw bytes; the mix format decides how
  // they are read.
  std::vector<int16_t> block =
      convert_capture_packet_to_pcm16(std::span(bytes, packet.samples.size() * sizeof(float)), packet.frames,
                                      run.bound.mix_format ? &*run.bound.mix_format : nullptr, packet.flags);
  // A packet dropped here or below leaves first_block_pending set, so the next block that is
  // delivered still opens the epoch.
  if (block.empty()) {
    log_empty_conversion_once(loop);
    return PassEnd::Next;
  }
  if (!convert_rate(loop, block, run.bound.mix_format->sample_rate)) {
    log_empty_conversion_once(loop);
    return PassEnd::Next;
  }
  apply_capture_gain(block, run.config.gain);
  // Samples are interleaved stereo, so 960 of them make 480 frames.
  const auto output_frames = static_cast<uint32_t>(block.size() / 2);
  const qom::WasapiLoopbackBlockInfo info = block_info(run, packet, output_frames);
  WasapiStatsUpdate update;
  update.device_position = info.device_position;
  update.qpc_100ns = info.wasapi_qpc_100ns;
  update.packet_frames = info.device_frames;
  update.flags = info.capture_flags;
  update.delivered_frames = output_frames;
  update.first_block = info.source_epoch_first_block;
  publish_run_stats(run, update);
  // The converter may succeed and yet give no samples, keeping its input for later. The stats
  // above have counted the packet, but the sink is not called and the epoch's first block stays
  // pending.
  if (block.empty()) return PassEnd::Next;
  run.first_block_pending = false;
  // Without a sink the block still counts as delivered. A refused block raises the stop flag and
  // is left out of the result's totals below.
  if (loop.sink && !loop.sink(block, loop.target_rate, 2, info)) {
    run.stop.store(true);
    return PassEnd::Leave;
  }
  ++run.result.callbacks;
  run.result.frames += output_frames;
  run.result.samples += block.size();
  if (info.data_discontinuity) ++run.result.discontinuity_blocks;
  return PassEnd::Next;
}

// Expects a packet to be waiting, as capture_pass has just checked. It stays here until the queue
// is empty, the stop flag is up or a call fails; log lines and re-bind requests are looked at
// again only in the next pass.
PassEnd drain_packets(CaptureLoop& loop) {
  LoopbackCaptureRun& run = loop.run;
  while (!run.stop.load()) {
    const uint32_t code = take_capture_packet(*run.bound.stream, loop.packet);
    if (code != kAudioOk) {
      publish_failure(run, code);
      return handle_capture_failure(loop, "GetBuffer", "GetBuffer failed ", code, true);
    }
    if (deliver_packet(loop) == PassEnd::Leave) return PassEnd::Leave;
    uint32_t frames = 0;
    const uint32_t next = next_capture_packet_frames(*run.bound.stream, frames);
    if (next != kAudioOk) {
      return handle_capture_failure(loop, "GetNextPacketSize_inner", "GetNextPacketSize failed ", next, true);
    }
    if (frames == 0) return PassEnd::Next;
  }
  return PassEnd::Next;
}

PassEnd capture_pass(CaptureLoop& loop) {
  LoopbackCaptureRun& run = loop.run;
  drain_event_lines_to_log(run);
  // The flag is cleared before the fields are read, so a request raised after this point sets it
  // again and is taken by a later pass.
  if (run.config.hot_rebind && run.client->rebind_requested.exchange(false)) {
    std::string reason;
    std::string device_id;
    uint32_t sink_index = 0;
    {
      // The fields are copied under the lock, which is released before the re-bind, so the
      // notification side need not wait for a device to open.
      const std::lock_guard lock(run.client->mutex);
      reason = run.client->rebind_reason;
      device_id = run.client->rebind_device_id;
      sink_index = run.client->rebind_sink_index;
    }
    if (is_stale_rebind_request(reason, device_id, sink_index, run.bound)) return PassEnd::Next;
    return rebind_wasapi_endpoint(run, reason, false) ? PassEnd::Next : PassEnd::Leave;
  }
  uint32_t frames = 0;
  const uint32_t code = next_capture_packet_frames(*run.bound.stream, frames);
  if (code != kAudioOk) {
    publish_failure(run, code);
    return handle_capture_failure(loop, "GetNextPacketSize", "GetNextPacketSize failed ", code, false);
  }
  if (frames == 0) {
    // Returns to the outer loop after at most 20 ms even with no packet, so that the stop flag and
    // device changes are checked on an idle output.
    wait_for_capture_packet(*run.bound.stream, kLongestPacketWaitMs);
    return PassEnd::Next;
  }
  return drain_packets(loop);
}

}  // namespace

bool is_stale_rebind_request(const std::string& reason, const std::string& device_id, uint32_t sink_index,
                             const BoundLoopbackDevice& bound) {
  // For a new default the test is equality: if "B" became the default and "B" is already bound,
  // nothing is left to do.
  if (reason == "default_render_device_changed") return device_id == bound.device_id;
  // For other reasons the request names the device that was lost. With "A" number 7 bound, a
  // request about "A" number 5 is stale, while one about "A" number 7 calls for a re-bind.
  return device_id != bound.device_id || sink_index != bound.sink_index;
}

bool is_capture_invalidation_code(uint32_t code) {
  return code == kAudioDeviceInvalidated || code == kAudioServiceNotRunning || code == kAudioResourcesInvalidated ||
         code == kAudioDeviceNotConnected;
}

WasapiCaptureResult capture_wasapi_loopback(const WasapiCaptureConfig& config, StopFlag& stop,
                                            const WasapiBlockSink& sink) {
  WasapiCaptureResult result;
  const MmcssScope mmcss("Capture", kCaptureMmcssPriority, kCaptureThreadPriority);
  log_capture_line(config,
                   std::string("duVUrav RC3A_MINIMIZE_MMCSS_THREAD: role=wasapi_capture task=Capture registered=") +
                       bool_text(mmcss.handle.joined) + " priority_ok=" + bool_text(mmcss.mmcss_priority_ok) +
                       " fallback_priority_ok=" + bool_text(mmcss.thread_priority_ok));
  auto client = std::make_shared<EndpointNotificationClient>(config.log_sink);
  // Starts as a failure code, so the error text has one to show even if opening leaves it
  // untouched.
  uint32_t code = kAudioFail;
  // The server's event thread holds the client through the sink until the server closes.
  AudioServerPtr server =
      open_audio_server([client](const AudioDeviceEvent& event) { dispatch_audio_device_event(*client, event); }, code);
  if (!server) {
    result.error = "CoCreateInstance(MMDeviceEnumerator) failed " + hresult_text(code);
    return result;
  }
  log_capture_line(config, "duVUrav WASAPI_ENDPOINT_MONITOR: registered=true callback_enqueue_only=true");
  LoopbackCaptureRun run(config, stop, result, server.get(), client);
  if (rebind_wasapi_endpoint(run, "initial_bind", true)) {
    // A configured rate of 0 selects 44100 Hz.
    CaptureLoop loop{run, sink, config.sample_rate == 0 ? 44100 : config.sample_rate, {}, false, {}, 0, 0, {}};
    while (!stop.load() && capture_pass(loop) == PassEnd::Next) {
    }
  }
  // Runs after a failed initial bind too, and before the server, a local of this function, is
  // closed on return.
  release_bound_loopback_device(run.bound);
  return result;
}

WasapiCaptureResult run_wasapi_loopback_capture(const WasapiCaptureConfig& config, StopFlag& stop,
                                                const WasapiBlockSink& sink) {
  return capture_wasapi_loopback(config, stop, sink);
}
