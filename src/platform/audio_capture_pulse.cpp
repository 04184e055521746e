// The sound server layer on libpulse's asynchronous API: one threaded main
// loop per AudioServer for the sink list and the device events. Everything
// that touches its pa_context runs under the main loop's lock; the caller's
// thread waits for answers on wait_cv with a deadline, never inside the main
// loop's own wait, so a server that stops answering costs a timeout, not a
// hang. A record stream has a connection and a plain main loop of its own,
// run by the caller's thread alone, always with a deadline.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "platform/audio_capture.h"
#include "platform/perf_counter.h"
#include "platform/process_signals.h"

namespace {

constexpr const char* kClientName = "duVUrav";
constexpr const char* kStreamName = "duVUrav loopback capture";
constexpr uint32_t kFragmentMs = 10;      // one packet of the record stream
constexpr size_t kSpareBuffersKept = 64;  // recycled packet storage
constexpr uint32_t kMinQueueMs = 1000;
constexpr const char* kNullSinkDriver = "module-null-sink.c";

}  // namespace

struct AudioServer {
  pa_threaded_mainloop* loop = nullptr;
  AudioDeviceEventSink events;

  // Guarded by the main loop's lock (the loop thread holds it in callbacks).
  pa_context* context = nullptr;
  std::map<uint32_t, std::string> sink_names;  // by sink index, to name a removed sink
  std::string default_sink;
  std::optional<ThreadFaultStack> loop_fault_stack;

  // Results handed from the loop thread to a waiting caller.
  std::mutex wait_mutex;
  std::condition_variable wait_cv;
  pa_context_state_t context_state = PA_CONTEXT_UNCONNECTED;  // under wait_mutex
  bool loop_fault_stack_done = false;                         // under wait_mutex
  std::atomic<bool> connection_lost{true};
};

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

void notify_waiters(AudioServer& server, const std::function<void()>& update) {
  {
    const std::lock_guard lock(server.wait_mutex);
    update();
  }
  server.wait_cv.notify_all();
}

// Waits on the caller's thread until `done` holds, `give_up` holds, the
// connection is lost or the query deadline passes; both are checked under
// wait_mutex. Returns `done`.
bool wait_for_server(
    AudioServer& server, const std::function<bool()>& done,
    const std::function<bool()>& give_up = [] { return false; }) {
  std::unique_lock lock(server.wait_mutex);
  server.wait_cv.wait_for(lock, std::chrono::milliseconds(kAudioServerQueryTimeoutMs), [&] {
    return done() || give_up() || server.context_state == PA_CONTEXT_FAILED ||
           server.context_state == PA_CONTEXT_TERMINATED;
  });
  return done();
}

// One server round trip: `start` runs under the loop lock and returns the
// operation; its callback sets `done` under wait_mutex. An unanswered
// operation is cancelled under the lock, so its callback can no longer run
// once this returns.
bool run_operation(AudioServer& server, const std::function<pa_operation*(pa_context*)>& start, const bool& done) {
  pa_threaded_mainloop_lock(server.loop);
  pa_operation* operation = server.context != nullptr ? start(server.context) : nullptr;
  pa_threaded_mainloop_unlock(server.loop);
  if (operation == nullptr) return false;
  const bool finished = wait_for_server(server, [&] { return done; });
  pa_threaded_mainloop_lock(server.loop);
  if (!finished) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  pa_threaded_mainloop_unlock(server.loop);
  return finished;
}

void emit_event(AudioServer& server, AudioDeviceEventKind kind, const std::string& sink_name) {
  if (server.events) server.events(AudioDeviceEvent{kind, sink_name});
}

void forget_operation(pa_operation* operation) {
  if (operation != nullptr) pa_operation_unref(operation);
}

// ---- loop-thread callbacks: they only record, queue and signal ----

void on_context_state(pa_context* context, void* userdata) {
  auto& server = *static_cast<AudioServer*>(userdata);
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) server.connection_lost.store(false);
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) server.connection_lost.store(true);
  notify_waiters(server, [&] { server.context_state = state; });
}

void on_added_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  if (eol != 0 || info == nullptr) return;
  auto& server = *static_cast<AudioServer*>(userdata);
  server.sink_names[info->index] = info->name != nullptr ? info->name : "";
  emit_event(server, AudioDeviceEventKind::Added, server.sink_names[info->index]);
}

void on_changed_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  if (info == nullptr) return;
  auto& server = *static_cast<AudioServer*>(userdata);
  const std::string default_sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
  if (default_sink == server.default_sink) return;
  server.default_sink = default_sink;
  emit_event(server, AudioDeviceEventKind::DefaultChanged, default_sink);
}

void on_subscription_event(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* userdata) {
  auto& server = *static_cast<AudioServer*>(userdata);
  const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    forget_operation(pa_context_get_server_info(context, on_changed_server_info, userdata));
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK && kind == PA_SUBSCRIPTION_EVENT_NEW) {
    forget_operation(pa_context_get_sink_info_by_index(context, index, on_added_sink_info, userdata));
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
    const auto known = server.sink_names.find(index);
    const std::string name = known != server.sink_names.end() ? known->second : "";
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      if (known != server.sink_names.end()) server.sink_names.erase(known);
      emit_event(server, AudioDeviceEventKind::Removed, name);
    } else {
      emit_event(server, AudioDeviceEventKind::Changed, name);
    }
  }
}

struct OperationQuery {
  AudioServer* server = nullptr;
  bool done = false;  // under server->wait_mutex
  bool ok = false;
};

void on_query_success(pa_context*, int success, void* userdata) {
  auto& query = *static_cast<OperationQuery*>(userdata);
  notify_waiters(*query.server, [&] {
    query.ok = success != 0;
    query.done = true;
  });
}

struct SinkListQuery : OperationQuery {
  std::vector<AudioSinkInfo> sinks;
};

void on_sink_list(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto& query = *static_cast<SinkListQuery*>(userdata);
  if (eol == 0 && info != nullptr) {
    const std::string name = info->name != nullptr ? info->name : "";
    query.server->sink_names[info->index] = name;
    query.sinks.push_back(AudioSinkInfo{name, info->description != nullptr ? info->description : ""});
    return;
  }
  notify_waiters(*query.server, [&] {
    query.ok = eol > 0;
    query.done = true;
  });
}

struct ServerInfoQuery : OperationQuery {
  std::string default_sink;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto& query = *static_cast<ServerInfoQuery*>(userdata);
  const std::string name = info != nullptr && info->default_sink_name != nullptr ? info->default_sink_name : "";
  query.server->default_sink = name;
  notify_waiters(*query.server, [&] {
    query.default_sink = name;
    query.ok = info != nullptr;
    query.done = true;
  });
}

uint32_t query_default_sink(AudioServer& server, std::string& default_sink) {
  ServerInfoQuery query;
  query.server = &server;
  if (!run_operation(
          server, [&](pa_context* c) { return pa_context_get_server_info(c, on_server_info, &query); }, query.done) ||
      !query.ok) {
    return kAudioServiceNotRunning;
  }
  default_sink = query.default_sink;
  return kAudioOk;
}

void drop_context(AudioServer& server) {
  if (server.context == nullptr) return;
  pa_context_set_state_callback(server.context, nullptr, nullptr);
  pa_context_set_subscribe_callback(server.context, nullptr, nullptr);
  pa_context_disconnect(server.context);
  pa_context_unref(server.context);
  server.context = nullptr;
  server.sink_names.clear();
}

// A fresh context, connected and subscribed, with the sink names and the
// default sink primed so that later events can be told apart.
uint32_t connect_context(AudioServer& server) {
  pa_threaded_mainloop_lock(server.loop);
  drop_context(server);
  notify_waiters(server, [&] { server.context_state = PA_CONTEXT_UNCONNECTED; });
  server.connection_lost.store(true);
  server.context = pa_context_new(pa_threaded_mainloop_get_api(server.loop), kClientName);
  int rc = -1;
  if (server.context != nullptr) {
    pa_context_set_state_callback(server.context, on_context_state, &server);
    pa_context_set_subscribe_callback(server.context, on_subscription_event, &server);
    rc = pa_context_connect(server.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
  }
  pa_threaded_mainloop_unlock(server.loop);
  if (rc < 0 || !wait_for_server(server, [&] { return server.context_state == PA_CONTEXT_READY; })) {
    return kAudioServiceNotRunning;
  }
  OperationQuery subscribed;
  subscribed.server = &server;
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
  if (!run_operation(
          server, [&](pa_context* c) { return pa_context_subscribe(c, mask, on_query_success, &subscribed); },
          subscribed.done) ||
      !subscribed.ok) {
    return kAudioServiceNotRunning;
  }
  std::vector<AudioSinkInfo> sinks;
  std::string default_sink;
  return list_audio_sinks(server, sinks, default_sink);
}

void on_loop_fault_stack(pa_mainloop_api*, void* userdata) {
  auto& server = *static_cast<AudioServer*>(userdata);
  if (server.loop_fault_stack.has_value()) {
    server.loop_fault_stack.reset();
  } else {
    server.loop_fault_stack.emplace();
  }
  notify_waiters(server, [&] { server.loop_fault_stack_done = true; });
}

// Builds or ends the loop thread's fault stack on that thread.
void toggle_loop_fault_stack(AudioServer& server) {
  notify_waiters(server, [&] { server.loop_fault_stack_done = false; });
  pa_threaded_mainloop_lock(server.loop);
  pa_mainloop_api_once(pa_threaded_mainloop_get_api(server.loop), on_loop_fault_stack, &server);
  pa_threaded_mainloop_unlock(server.loop);
  std::unique_lock lock(server.wait_mutex);
  server.wait_cv.wait_for(lock, std::chrono::milliseconds(kAudioServerQueryTimeoutMs),
                          [&] { return server.loop_fault_stack_done; });
}

}  // namespace

void AudioServerCloser::operator()(AudioServer* server) const {
  if (server == nullptr) return;
  if (server->loop != nullptr) {
    pa_threaded_mainloop_lock(server->loop);
    drop_context(*server);
    pa_threaded_mainloop_unlock(server->loop);
    toggle_loop_fault_stack(*server);
    pa_threaded_mainloop_stop(server->loop);
    pa_threaded_mainloop_free(server->loop);
  }
  delete server;
}

AudioServerPtr open_audio_server(AudioDeviceEventSink events, uint32_t& status) {
  AudioServerPtr server(new AudioServer);
  server->events = std::move(events);
  server->loop = pa_threaded_mainloop_new();
  if (server->loop == nullptr || pa_threaded_mainloop_start(server->loop) < 0) {
    if (server->loop != nullptr) pa_threaded_mainloop_free(server->loop);
    server->loop = nullptr;
    status = kAudioServiceNotRunning;
    return nullptr;
  }
  toggle_loop_fault_stack(*server);
  status = connect_context(*server);
  if (status != kAudioOk) return nullptr;
  return server;
}

uint32_t ensure_audio_server_connected(AudioServer& server) {
  if (!server.connection_lost.load()) return kAudioOk;
  return connect_context(server);
}

uint32_t list_audio_sinks(AudioServer& server, std::vector<AudioSinkInfo>& sinks, std::string& default_sink) {
  SinkListQuery query;
  query.server = &server;
  if (!run_operation(
          server, [&](pa_context* c) { return pa_context_get_sink_info_list(c, on_sink_list, &query); }, query.done) ||
      !query.ok) {
    return kAudioServiceNotRunning;
  }
  sinks = std::move(query.sinks);
  return query_default_sink(server, default_sink);
}

// ---- record stream ----

namespace {

// How often the stream asks the server for its timing; in between, the
// library interpolates the latency on the local clock without a round trip.
constexpr int64_t kTimingUpdateInterval = kPerfCounterFrequency / 10;

struct SinkFormatQuery : OperationQuery {
  pa_sample_spec spec{};
  std::string monitor_source;
  bool null_sink = false;
  bool suspended = false;
};

void on_sink_format(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto& query = *static_cast<SinkFormatQuery*>(userdata);
  if (eol == 0 && info != nullptr) {
    query.spec = info->sample_spec;
    query.monitor_source = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
    query.null_sink = info->driver != nullptr && std::strcmp(info->driver, kNullSinkDriver) == 0;
    query.suspended = info->state == PA_SINK_SUSPENDED;
    query.ok = !query.monitor_source.empty();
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

bool suspend_sink(AudioServer& server, const std::string& sink_name, bool suspend) {
  OperationQuery query;
  query.server = &server;
  return run_operation(
             server,
             [&](pa_context* c) {
               return pa_context_suspend_sink_by_name(c, sink_name.c_str(), suspend ? 1 : 0, on_query_success, &query);
             },
             query.done) &&
         query.ok;
}

// A null sink renders ahead in blocks of its latency, up to two seconds when
// no client asks for less, and a shorter latency request (this stream's) only
// shapes the blocks after the one it is in: the monitor would stay silent for
// up to that long. Suspended and at once resumed, the sink restarts its
// clock at now and renders its next block at the new latency, so the first
// packet comes within one fragment. A null sink has no device whose sound the
// pause could cut; a sink the user suspended is left as it is.
void restart_null_sink_clock(AudioServer& server, const std::string& sink_name) {
  if (suspend_sink(server, sink_name, true)) (void)suspend_sink(server, sink_name, false);
}

// The stream's own connection to the server, ready or failed.
bool connect_stream_context(AudioRecordStream& stream) {
  stream.loop = pa_mainloop_new();
  if (stream.loop == nullptr) return false;
  stream.context = pa_context_new(pa_mainloop_get_api(stream.loop), kClientName);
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
  // Stereo at the sink's own rate: the server folds every channel of a
  // surround sink (centre, surrounds) into left and right by its own mixing
  // rules, and spreads a mono sink over both.
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sink.spec.rate, 2};
  pa_channel_map stereo_map;
  pa_channel_map_init_stereo(&stereo_map);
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
  stream->stream = pa_stream_new(stream->context, kStreamName, &spec, &stereo_map);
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
  if (sink.null_sink && !sink.suspended) restart_null_sink_clock(server, sink_name);
  format = AudioRecordFormat{spec.rate, spec.channels};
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
