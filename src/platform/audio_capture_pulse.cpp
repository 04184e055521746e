// The sound server layer on libpulse's asynchronous API: one threaded main
// loop per AudioServer for the sink list and the device events. Everything
// that touches its pa_context runs under the main loop's lock; the caller's
// thread waits for answers on wait_cv with a deadline, never inside the main
// loop's own wait, so a server that stops answering costs a timeout, not a
// hang. The record stream is in audio_capture_pulse_stream.cpp.
#include <pulse/pulseaudio.h>

#include <chrono>

#include "platform/audio_capture.h"
#include "platform/audio_capture_pulse_server.h"

namespace {

void emit_event(AudioServer& server, AudioDeviceEventKind kind, const std::string& sink_name, uint32_t sink_index = 0) {
  if (server.events) server.events(AudioDeviceEvent{kind, sink_name, sink_index});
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
  emit_event(server, AudioDeviceEventKind::Added, server.sink_names[info->index], info->index);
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
      emit_event(server, AudioDeviceEventKind::Removed, name, index);
    } else {
      emit_event(server, AudioDeviceEventKind::Changed, name, index);
    }
  }
}

struct SinkListQuery : OperationQuery {
  std::vector<AudioSinkInfo> sinks;
};

void on_sink_list(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto& query = *static_cast<SinkListQuery*>(userdata);
  if (eol == 0 && info != nullptr) {
    const std::string name = info->name != nullptr ? info->name : "";
    query.server->sink_names[info->index] = name;
    query.sinks.push_back(AudioSinkInfo{name, info->description != nullptr ? info->description : "", info->index});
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
  server.context = pa_context_new(pa_threaded_mainloop_get_api(server.loop), kAudioClientName);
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
