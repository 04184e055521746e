// The record stream on a sink's monitor: a connection and a plain main loop
// of its own, run by the caller's thread alone, always with a deadline.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>

#include "platform/audio_capture.h"
#include "platform/audio_capture_pulse_server.h"
#include "platform/perf_counter.h"

namespace {

constexpr const char* kStreamName = "duVUrav loopback capture";
constexpr uint32_t kFragmentMs = 10;      // one packet of the record stream
constexpr size_t kSpareBuffersKept = 64;  // recycled packet storage
constexpr uint32_t kMinQueueMs = 1000;
constexpr const char* kNullSinkDriver = "module-null-sink.c";

}  // namespace

// A record stream has its own connection on a main loop of its own, which
// only the caller's thread runs (while it waits for a packet): the thread that
// takes the packets is the one the server wakes, once per fragment, with no
// second thread woken in between and no hand-over between threads.
struct AudioRecordStream {
  AudioServer* server = nullptr;
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  uint16_t channels = 0;
  uint32_t capacity_frames = 0;
  pa_context_state_t context_state = PA_CONTEXT_UNCONNECTED;
  pa_stream_state_t state = PA_STREAM_UNCONNECTED;
  bool loop_failed = false;  // the main loop could not poll: the connection can no longer be served
  std::atomic<uint64_t> dropped{0};
  int64_t next_timing_update_qpc = 0;

  std::deque<CapturePacket> packets;
  std::vector<std::vector<float>> spare;
  uint64_t queued_frames = 0;
  uint64_t received_frames = 0;
  bool pending_discontinuity = false;
};

namespace {

// How often the stream asks the server for its timing; in between, the
// library interpolates the latency on the local clock without a round trip.
constexpr int64_t kTimingUpdateInterval = kPerfCounterFrequency / 10;

struct SinkFormatQuery : OperationQuery {
  pa_sample_spec spec{};
  pa_channel_map map{};
  uint32_t index = PA_INVALID_INDEX;
  uint32_t monitor_index = PA_INVALID_INDEX;
  std::string monitor_source;
  bool null_sink = false;
  bool suspended = false;
};

void on_sink_format(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto& query = *static_cast<SinkFormatQuery*>(userdata);
  if (eol == 0 && info != nullptr) {
    query.spec = info->sample_spec;
    query.map = info->channel_map;
    query.index = info->index;
    query.monitor_index = info->monitor_source;
    query.monitor_source = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
    query.null_sink = info->driver != nullptr && std::strcmp(info->driver, kNullSinkDriver) == 0;
    query.suspended = info->state == PA_SINK_SUSPENDED;
    query.ok = !query.monitor_source.empty() && pa_channel_map_valid(&info->channel_map) != 0 &&
               info->channel_map.channels == info->sample_spec.channels;
    return;
  }
  notify_waiters(*query.server, [&] { query.done = true; });
}

bool stream_context_lost(const AudioRecordStream& stream) {
  return stream.loop_failed || stream.context_state == PA_CONTEXT_FAILED ||
         stream.context_state == PA_CONTEXT_TERMINATED;
}

bool stream_failed(const AudioRecordStream& stream) {
  return stream.state == PA_STREAM_FAILED || stream.state == PA_STREAM_TERMINATED || stream_context_lost(stream);
}

// Runs the stream's main loop on the caller's thread until `done` holds, the
// loop fails or `timeout_ms` passed. Returns `done`.
bool run_stream_loop(AudioRecordStream& stream, uint32_t timeout_ms, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pa_mainloop_prepare(stream.loop, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(stream.loop) < 0 ||
        pa_mainloop_dispatch(stream.loop) < 0) {
      stream.loop_failed = true;
      break;
    }
  }
  return done();
}

void queue_packet(AudioRecordStream& stream, const float* data, uint32_t frames, int64_t qpc_100ns) {
  CapturePacket packet;
  if (!stream.spare.empty()) {
    packet.samples = std::move(stream.spare.back());
    stream.spare.pop_back();
  }
  const size_t count = static_cast<size_t>(frames) * stream.channels;
  if (data != nullptr) {
    packet.samples.assign(data, data + count);
  } else {
    packet.samples.assign(count, 0.0f);
    packet.flags = kCapturePacketSilent | kCapturePacketDiscontinuity;
  }
  packet.frames = frames;
  if (stream.pending_discontinuity) packet.flags |= kCapturePacketDiscontinuity;
  stream.pending_discontinuity = false;
  packet.device_position = stream.received_frames;
  packet.qpc_100ns = qpc_100ns > 0 ? static_cast<uint64_t>(qpc_100ns) : 0;
  stream.received_frames += frames;
  bool dropped_any = false;
  while (!stream.packets.empty() && stream.queued_frames + frames > stream.capacity_frames) {
    CapturePacket& oldest = stream.packets.front();
    stream.queued_frames -= oldest.frames;
    if (stream.spare.size() < kSpareBuffersKept) stream.spare.push_back(std::move(oldest.samples));
    stream.packets.pop_front();
    stream.dropped.fetch_add(1);
    dropped_any = true;
  }
  if (dropped_any) (stream.packets.empty() ? packet : stream.packets.front()).flags |= kCapturePacketDiscontinuity;
  stream.queued_frames += frames;
  stream.packets.push_back(std::move(packet));
}

// Asks for the server's timing now and then; the answer only corrects the
// interpolation, so nobody waits for it.
void refresh_timing_now_and_then(AudioRecordStream& stream, pa_stream* p, int64_t now) {
  if (now < stream.next_timing_update_qpc) return;
  stream.next_timing_update_qpc = now + kTimingUpdateInterval;
  forget_operation(pa_stream_update_timing_info(p, nullptr, nullptr));
}

void on_stream_readable(pa_stream* p, size_t, void* userdata) {
  auto& stream = *static_cast<AudioRecordStream*>(userdata);
  const pa_sample_spec* spec = pa_stream_get_sample_spec(p);
  const size_t frame_bytes = pa_frame_size(spec);
  const int64_t now = perf_counter_now();
  refresh_timing_now_and_then(stream, p, now);
  // The oldest readable frame was captured `latency` ago.
  pa_usec_t latency = 0;
  int negative = 0;
  int64_t qpc = 0;
  if (pa_stream_get_latency(p, &latency, &negative) == 0) {
    const auto ticks = static_cast<int64_t>(latency) * 10;
    qpc = now + (negative != 0 ? ticks : -ticks);
  }
  const void* data = nullptr;
  size_t bytes = 0;
  while (pa_stream_peek(p, &data, &bytes) == 0 && bytes > 0) {
    const auto frames = static_cast<uint32_t>(bytes / frame_bytes);
    if (frames > 0) queue_packet(stream, static_cast<const float*>(data), frames, qpc);
    if (qpc != 0) qpc += static_cast<int64_t>(frames) * kPerfCounterFrequency / spec->rate;
    pa_stream_drop(p);
  }
}

void on_stream_overflow(pa_stream*, void* userdata) {
  static_cast<AudioRecordStream*>(userdata)->pending_discontinuity = true;
}

void on_stream_state(pa_stream* p, void* userdata) {
  static_cast<AudioRecordStream*>(userdata)->state = pa_stream_get_state(p);
}

void on_stream_context_state(pa_context* context, void* userdata) {
  static_cast<AudioRecordStream*>(userdata)->context_state = pa_context_get_state(context);
}

// A null sink renders ahead in blocks of its latency, up to two seconds when
// no client asks for less, and a shorter latency request (this stream's) only
// shapes the blocks after the one it is in: the monitor would stay silent for
// up to that long. Restarted, the sink renders its next block at the new
// latency, so the first packet comes within one fragment. A sink the user
// suspended is left as it is.
void restart_null_sink_clock(AudioServer& server, const SinkFormatQuery& sink, const std::string& sink_name,
                             const AudioRecordStream& stream) {
  if (!sink.null_sink || sink.suspended) return;
  (void)restart_unshared_null_sink_clock(
      server, NullSinkUse{sink_name, sink.index, sink.monitor_index, pa_stream_get_index(stream.stream)});
}

SpeakerPosition speaker_position(pa_channel_position_t position) {
  switch (position) {
    case PA_CHANNEL_POSITION_MONO: return SpeakerPosition::Mono;
    case PA_CHANNEL_POSITION_FRONT_LEFT: return SpeakerPosition::FrontLeft;
    case PA_CHANNEL_POSITION_FRONT_RIGHT: return SpeakerPosition::FrontRight;
    case PA_CHANNEL_POSITION_FRONT_CENTER: return SpeakerPosition::FrontCenter;
    case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER: return SpeakerPosition::FrontLeftOfCenter;
    case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER: return SpeakerPosition::FrontRightOfCenter;
    case PA_CHANNEL_POSITION_SIDE_LEFT: return SpeakerPosition::SideLeft;
    case PA_CHANNEL_POSITION_SIDE_RIGHT: return SpeakerPosition::SideRight;
    case PA_CHANNEL_POSITION_REAR_LEFT: return SpeakerPosition::RearLeft;
    case PA_CHANNEL_POSITION_REAR_RIGHT: return SpeakerPosition::RearRight;
    case PA_CHANNEL_POSITION_REAR_CENTER: return SpeakerPosition::RearCenter;
    case PA_CHANNEL_POSITION_LFE: return SpeakerPosition::Lfe;
    case PA_CHANNEL_POSITION_TOP_CENTER: return SpeakerPosition::TopCenter;
    case PA_CHANNEL_POSITION_TOP_FRONT_LEFT: return SpeakerPosition::TopFrontLeft;
    case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT: return SpeakerPosition::TopFrontRight;
    case PA_CHANNEL_POSITION_TOP_FRONT_CENTER: return SpeakerPosition::TopFrontCenter;
    case PA_CHANNEL_POSITION_TOP_REAR_LEFT: return SpeakerPosition::TopRearLeft;
    case PA_CHANNEL_POSITION_TOP_REAR_RIGHT: return SpeakerPosition::TopRearRight;
    case PA_CHANNEL_POSITION_TOP_REAR_CENTER: return SpeakerPosition::TopRearCenter;
    default: return SpeakerPosition::Other;
  }
}

std::vector<SpeakerPosition> speaker_positions(const pa_channel_map& map) {
  std::vector<SpeakerPosition> positions;
  for (uint8_t i = 0; i < map.channels; ++i) positions.push_back(speaker_position(map.map[i]));
  return positions;
}

// The stream's own connection to the server, ready or failed.
bool connect_stream_context(AudioRecordStream& stream) {
  stream.loop = pa_mainloop_new();
  if (stream.loop == nullptr) return false;
  stream.context = pa_context_new(pa_mainloop_get_api(stream.loop), kAudioClientName);
  if (stream.context == nullptr) return false;
  pa_context_set_state_callback(stream.context, on_stream_context_state, &stream);
  if (pa_context_connect(stream.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  return run_stream_loop(stream, kAudioServerQueryTimeoutMs, [&] {
           return stream.context_state == PA_CONTEXT_READY || stream_context_lost(stream);
         }) &&
         stream.context_state == PA_CONTEXT_READY;
}

}  // namespace

void AudioRecordStreamCloser::operator()(AudioRecordStream* stream) const {
  if (stream == nullptr) return;
  if (stream->stream != nullptr) {
    pa_stream_set_read_callback(stream->stream, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream->stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream->stream, nullptr, nullptr);
    pa_stream_disconnect(stream->stream);
    pa_stream_unref(stream->stream);
  }
  if (stream->context != nullptr) {
    pa_context_set_state_callback(stream->context, nullptr, nullptr);
    pa_context_disconnect(stream->context);
    pa_context_unref(stream->context);
  }
  if (stream->loop != nullptr) pa_mainloop_free(stream->loop);
  delete stream;
}

AudioRecordStreamPtr open_monitor_record_stream(AudioServer& server, const std::string& sink_name, uint32_t buffer_ms,
                                                AudioRecordFormat& format, uint32_t& status) {
  SinkFormatQuery sink;
  sink.server = &server;
  if (!run_operation(
          server,
          [&](pa_context* c) { return pa_context_get_sink_info_by_name(c, sink_name.c_str(), on_sink_format, &sink); },
          sink.done)) {
    status = server.connection_lost.load() ? kAudioServiceNotRunning : kAudioFail;
    return nullptr;
  }
  if (!sink.ok) {
    status = kAudioFail;
    return nullptr;
  }
  // The sink's own rate, channels and map: the server hands the samples over
  // as the sink renders them, whatever its remixing settings say.
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sink.spec.rate, sink.spec.channels};
  AudioRecordStreamPtr stream(new AudioRecordStream);
  stream->server = &server;
  stream->channels = spec.channels;
  const uint32_t fragment_frames = std::max<uint32_t>(1, spec.rate * kFragmentMs / 1000);
  // A caller that was held up finds the late audio in one burst; the queue
  // keeps at least a second so a burst is handed on whole, and drops only
  // when the caller itself falls that far behind.
  const auto buffer_frames = static_cast<uint32_t>(uint64_t{spec.rate} * std::max(buffer_ms, kMinQueueMs) / 1000);
  stream->capacity_frames = std::max(2 * fragment_frames, buffer_frames);
  if (!connect_stream_context(*stream)) {
    status = kAudioServiceNotRunning;
    return nullptr;
  }
  stream->stream = pa_stream_new(stream->context, kStreamName, &spec, &sink.map);
  int rc = -1;
  if (stream->stream != nullptr) {
    pa_stream_set_state_callback(stream->stream, on_stream_state, stream.get());
    pa_stream_set_read_callback(stream->stream, on_stream_readable, stream.get());
    pa_stream_set_overflow_callback(stream->stream, on_stream_overflow, stream.get());
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = static_cast<uint32_t>(fragment_frames * pa_frame_size(&spec));
    // Pinned to this sink: a server that moved us to the new default on its
    // own would hide the change from the re-bind that must answer it. The
    // timing is interpolated between the updates this stream asks for.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING);
    rc = pa_stream_connect_record(stream->stream, sink.monitor_source.c_str(), &attr, flags);
  }
  const bool ready = rc == 0 && run_stream_loop(*stream, kAudioServerQueryTimeoutMs, [&] {
                       return stream->state == PA_STREAM_READY || stream_failed(*stream);
                     }) && stream->state == PA_STREAM_READY;
  if (!ready) {
    status = stream_context_lost(*stream) || server.connection_lost.load() ? kAudioServiceNotRunning
                                                                            : kAudioDeviceNotConnected;
    return nullptr;
  }
  refresh_timing_now_and_then(*stream, stream->stream, perf_counter_now());
  restart_null_sink_clock(server, sink, sink_name, *stream);
  format = AudioRecordFormat{spec.rate, spec.channels, speaker_positions(sink.map)};
  status = kAudioOk;
  return stream;
}

uint32_t next_capture_packet_frames(AudioRecordStream& stream, uint32_t& frames) {
  frames = 0;
  if (stream.server->connection_lost.load() || stream_context_lost(stream)) return kAudioServiceNotRunning;
  if (stream_failed(stream)) return kAudioDeviceInvalidated;
  if (!stream.packets.empty()) frames = stream.packets.front().frames;
  return kAudioOk;
}

void wait_for_capture_packet(AudioRecordStream& stream, uint32_t timeout_ms) {
  (void)run_stream_loop(stream, timeout_ms, [&] {
    return !stream.packets.empty() || stream_failed(stream) || stream.server->connection_lost.load();
  });
}

uint32_t take_capture_packet(AudioRecordStream& stream, CapturePacket& packet) {
  if (stream.packets.empty()) return kAudioFail;
  CapturePacket& oldest = stream.packets.front();
  std::swap(packet.samples, oldest.samples);
  packet.frames = oldest.frames;
  packet.flags = oldest.flags;
  packet.device_position = oldest.device_position;
  packet.qpc_100ns = oldest.qpc_100ns;
  stream.queued_frames -= oldest.frames;
  if (stream.spare.size() < kSpareBuffersKept) stream.spare.push_back(std::move(oldest.samples));
  stream.packets.pop_front();
  return kAudioOk;
}

uint64_t capture_packets_dropped(const AudioRecordStream& stream) { return stream.dropped.load(); }
