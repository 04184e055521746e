#pragma once
// The endpoint notification client of one capture run. The device-event
// callbacks run on the sound server's event thread: they only build one event
// line, queue it and, when the event concerns the capture (a new default
// output, or the bound endpoint removed or unusable), record a re-bind request
// and wake the waiter. The capture thread drains the lines into its log sink,
// takes the request and re-binds itself. Shared by the capture run and the
// server's event sink (std::shared_ptr), so it outlives the last callback.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_capture.h"
#include "sources/wasapi_capture_config.h"

inline constexpr size_t kEndpointEventLinesKept = 32;

// Data flow and role of a default-device change.
inline constexpr uint32_t kFlowRender = 0;
inline constexpr uint32_t kFlowCapture = 1;
inline constexpr uint32_t kRoleConsole = 0;
inline constexpr uint32_t kRoleMultimedia = 1;
inline constexpr uint32_t kRoleCommunications = 2;
// State of an endpoint the server lists (the server has no disabled or
// unplugged outputs: a sink that is unusable is removed).
inline constexpr uint32_t kDeviceStateActive = 1;

struct EndpointNotificationClient {
  explicit EndpointNotificationClient(WasapiLogSink sink) : log_sink(std::move(sink)) {}

  std::atomic<bool> rebind_requested{false};  // taken by exchange on the capture thread
  std::mutex mutex;                           // guards the texts and the queue below
  std::condition_variable wake;               // no predicate: a broadcast nobody waits for is lost
  std::string bound_endpoint_id;
  uint32_t bound_sink_index = 0;  // with the id, which output is bound (a sink loaded again under its name is another)
  std::string rebind_reason;
  std::string rebind_device_id;
  uint32_t rebind_sink_index = 0;  // the removed sink's number; unused for a default change
  std::deque<std::string> event_lines;  // at most kEndpointEventLinesKept, oldest first
  WasapiLogSink log_sink;               // the capture's sink; never called by the callbacks
};

// Event callbacks (server thread). Device ids arrive escaped.
void on_default_device_changed(EndpointNotificationClient& client, uint32_t flow, uint32_t role,
                               const std::string& device_id);
void on_device_added(EndpointNotificationClient& client, const std::string& device_id);
void on_device_removed(EndpointNotificationClient& client, const std::string& device_id, uint32_t sink_index);
void on_property_value_changed(EndpointNotificationClient& client, const std::string& device_id);
// The sound server's event in the callbacks' terms, its sink name escaped.
void dispatch_audio_device_event(EndpointNotificationClient& client, const AudioDeviceEvent& event);

void queue_endpoint_event_line(EndpointNotificationClient& client, const char* event, const std::string& device_id,
                               uint32_t role);
[[nodiscard]] bool is_bound_endpoint(EndpointNotificationClient& client, const std::string& device_id,
                                     uint32_t sink_index);
void request_endpoint_rebind(EndpointNotificationClient& client, const char* reason, const std::string& device_id,
                             uint32_t sink_index);
// Capture thread: the queued lines, oldest first; the queue is left empty.
[[nodiscard]] std::vector<std::string> drain_endpoint_event_lines(EndpointNotificationClient& client);
// True when woken (a spurious wake counts) before now + ms; 0 returns false at once.
[[nodiscard]] bool wait_endpoint_notification(EndpointNotificationClient& client, uint32_t ms);
