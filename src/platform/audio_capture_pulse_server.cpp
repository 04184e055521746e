#include <chrono>

#include "platform/audio_capture_pulse_server.h"

void notify_waiters(AudioServer& server, const std::function<void()>& update) {
  {
    const std::lock_guard lock(server.wait_mutex);
    update();
  }
  server.wait_cv.notify_all();
}

bool wait_for_server(AudioServer& server, const std::function<bool()>& done, const std::function<bool()>& give_up) {
  std::unique_lock lock(server.wait_mutex);
  server.wait_cv.wait_for(lock, std::chrono::milliseconds(kAudioServerQueryTimeoutMs), [&] {
    return done() || give_up() || server.context_state == PA_CONTEXT_FAILED ||
           server.context_state == PA_CONTEXT_TERMINATED;
  });
  return done();
}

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

void forget_operation(pa_operation* operation) {
  if (operation != nullptr) pa_operation_unref(operation);
}

void on_query_success(pa_context*, int success, void* userdata) {
  auto& query = *static_cast<OperationQuery*>(userdata);
  notify_waiters(*query.server, [&] {
    query.ok = success != 0;
    query.done = true;
  });
}
