// The restart of a null sink's clock, and the check that nobody else would
// hear it: a suspended null sink stops rendering, so whatever else reads its
// monitor (a loopback that feeds the speakers from a "virtual output", another
// recorder) gets a break, and a loopback that feeds the sink loses its timing.
#include "platform/audio_capture_pulse_server.h"

namespace {

// The resume is tried this often in all, also over a new connection: a sink
// left suspended would silence everything played into it until the user
// resumed it.
constexpr int kResumeAttempts = 3;

struct SinkUsersQuery : OperationQuery {
  const NullSinkUse* sink = nullptr;
  bool shared = false;  // written by the loop thread before `done`
};

void finish_users_query(SinkUsersQuery& query, int eol) {
  notify_waiters(*query.server, [&] {
    query.ok = eol > 0;
    query.done = true;
  });
}

void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
  auto& query = *static_cast<SinkUsersQuery*>(userdata);
  if (eol != 0 || info == nullptr) return finish_users_query(query, eol);
  // A stream without a client is a module's: it routes other audio into the
  // sink. An application's stream is what the capture records.
  if (info->sink == query.sink->sink_index && info->client == PA_INVALID_INDEX) query.shared = true;
}

void on_source_output(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
  auto& query = *static_cast<SinkUsersQuery*>(userdata);
  if (eol != 0 || info == nullptr) return finish_users_query(query, eol);
  if (info->source == query.sink->monitor_index && info->index != query.sink->own_source_output) query.shared = true;
}

// False also when the server's lists could not be read.
bool nobody_else_uses(AudioServer& server, const NullSinkUse& sink) {
  SinkUsersQuery inputs;
  inputs.server = &server;
  inputs.sink = &sink;
  if (!run_operation(
          server, [&](pa_context* c) { return pa_context_get_sink_input_info_list(c, on_sink_input, &inputs); },
          inputs.done) ||
      !inputs.ok || inputs.shared) {
    return false;
  }
  SinkUsersQuery outputs;
  outputs.server = &server;
  outputs.sink = &sink;
  return run_operation(
             server,
             [&](pa_context* c) { return pa_context_get_source_output_info_list(c, on_source_output, &outputs); },
             outputs.done) &&
         outputs.ok && !outputs.shared;
}

pa_operation* send_suspend(pa_context* context, const std::string& sink_name, bool suspend, OperationQuery& query) {
  return pa_context_suspend_sink_by_name(context, sink_name.c_str(), suspend ? 1 : 0, on_query_success, &query);
}

bool resume_sink(AudioServer& server, const std::string& sink_name) {
  OperationQuery resumed;
  resumed.server = &server;
  return run_operation(
             server, [&](pa_context* c) { return send_suspend(c, sink_name, false, resumed); }, resumed.done) &&
         resumed.ok;
}

struct SuspendCycle {
  bool suspend_refused = false;  // the server answered that it did not suspend
  bool resumed = false;
};

// The suspend and the resume leave in one write, with no round trip between
// them, and the server answers them in order.
SuspendCycle suspend_and_resume(AudioServer& server, const std::string& sink_name) {
  OperationQuery suspended;
  suspended.server = &server;
  OperationQuery resumed;
  resumed.server = &server;
  pa_threaded_mainloop_lock(server.loop);
  pa_operation* first = server.context != nullptr ? send_suspend(server.context, sink_name, true, suspended) : nullptr;
  pa_operation* second = first != nullptr ? send_suspend(server.context, sink_name, false, resumed) : nullptr;
  pa_threaded_mainloop_unlock(server.loop);
  const bool answered = second != nullptr && wait_for_server(server, [&] { return resumed.done; });
  pa_threaded_mainloop_lock(server.loop);
  for (pa_operation* operation : {first, second}) {
    if (operation == nullptr) continue;
    if (!answered) pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
  pa_threaded_mainloop_unlock(server.loop);
  const std::lock_guard lock(server.wait_mutex);
  return {first == nullptr || (suspended.done && !suspended.ok), resumed.done && resumed.ok};
}

}  // namespace

bool restart_unshared_null_sink_clock(AudioServer& server, const NullSinkUse& sink) {
  if (!nobody_else_uses(server, sink)) return false;
  const SuspendCycle cycle = suspend_and_resume(server, sink.sink_name);
  if (cycle.suspend_refused) return false;
  if (cycle.resumed) return true;
  for (int attempt = 1; attempt < kResumeAttempts; ++attempt) {
    if (ensure_audio_server_connected(server) == kAudioOk && resume_sink(server, sink.sink_name)) return true;
  }
  return false;
}
