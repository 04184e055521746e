#pragma once
// What the sound server layer's files share (Linux only, never included above
// platform/): the server record, and the one-round-trip helpers that run an
// operation on its threaded main loop and wait for the answer on the caller's
// thread with a deadline.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio_capture.h"
#include "platform/process_signals.h"

// The name the server shows for this program's connections.
inline constexpr const char* kAudioClientName = "duVUrav";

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

// A query whose callback reports on the loop thread; `done` and `ok` are
// written under server->wait_mutex.
struct OperationQuery {
  AudioServer* server = nullptr;
  bool done = false;
  bool ok = false;
};

// Runs `update` under wait_mutex, then wakes every waiter.
void notify_waiters(AudioServer& server, const std::function<void()>& update);
// Waits on the caller's thread until `done` holds, `give_up` holds, the
// connection is lost or the query deadline passes; both are checked under
// wait_mutex. Returns `done`.
bool wait_for_server(
    AudioServer& server, const std::function<bool()>& done,
    const std::function<bool()>& give_up = [] { return false; });
// One server round trip: `start` runs under the loop lock and returns the
// operation; its callback sets `done` under wait_mutex. An unanswered
// operation is cancelled under the lock, so its callback can no longer run
// once this returns.
bool run_operation(AudioServer& server, const std::function<pa_operation*(pa_context*)>& start, const bool& done);
void forget_operation(pa_operation* operation);
// A success callback for an OperationQuery.
void on_query_success(pa_context*, int success, void* userdata);

// What the capture knows of the sink it records when its stream runs.
struct NullSinkUse {
  std::string sink_name;
  uint32_t sink_index = PA_INVALID_INDEX;
  uint32_t monitor_index = PA_INVALID_INDEX;
  uint32_t own_source_output = PA_INVALID_INDEX;  // the capture's own record stream
};

// Restarts a null sink's clock by a suspend and an immediate resume, so that
// its next block is rendered at the latency now asked for, but only when
// nothing else would hear the pause: no sink input that a module feeds in
// (a loopback, a combined output) and no recorder of the monitor besides the
// capture's own stream (a loopback to the speakers, another recorder). The
// resume is checked and retried, also over a new connection. True when the
// clock was restarted.
bool restart_unshared_null_sink_clock(AudioServer& server, const NullSinkUse& sink);
