/*
 * Turns sound-server device events into log lines and, for a new default output or the loss of the
 * bound sink, into a re-bind request. dispatch_audio_device_event escapes the sink name and picks
 * a handler, which queues a line and may record the request or wake the waiter. The capture thread
 * drains the lines and waits here between bind attempts. One mutex covers the queue, the bound
 * identity and the request texts.
 */
#include "sources/wasapi_endpoint_notification.h"

#include <chrono>

#include "net/safe_text.h"

namespace {

// No event here carries an endpoint state (the server removes an unusable
// sink rather than changing its state), so state is always 0.
std::string format_event_line(const char* event, const std::string& device_id, uint32_t role) {
  return std::string("duVUrav WASAPI_ENDPOINT_EVENT: event=") + event + " flow=eRender role=" + std::to_string(role) +
         " device_id=\"" + device_id + "\" state=0 callback_enqueue_only=true";
}

}  // namespace

void queue_endpoint_event_line(EndpointNotificationClient& client, const char* event, const std::string& device_id,
                               uint32_t role) {
  // Built before the lock is taken, so the mutex is held only for the queue change.
  std::string line = format_event_line(event, device_id, role);
  const std::lock_guard lock(client.mutex);
  // With 32 lines held, the 33rd pushes out the oldest, so an undrained queue stays bounded.
  if (client.event_lines.size() >= kEndpointEventLinesKept) client.event_lines.pop_front();
  client.event_lines.push_back(std::move(line));
}

bool is_bound_endpoint(EndpointNotificationClient& client, const std::string& device_id, uint32_t sink_index) {
  const std::lock_guard lock(client.mutex);
  // An empty bound id matches nothing. With x bound as number 7, the removal of x number 5 gives
  // false.
  return !client.bound_endpoint_id.empty() && client.bound_endpoint_id == device_id &&
         client.bound_sink_index == sink_index;
}

void request_endpoint_rebind(EndpointNotificationClient& client, const char* reason, const std::string& device_id,
                             uint32_t sink_index) {
  {
    const std::lock_guard lock(client.mutex);
    client.rebind_reason = reason;
    client.rebind_device_id = device_id;
    client.rebind_sink_index = sink_index;
    // Set under the mutex and after the texts, so a thread that sees the flag and then locks finds
    // the matching reason and id.
    client.rebind_requested.exchange(true);
  }
  client.wake.notify_all();
}

void on_default_device_changed(EndpointNotificationClient& client, uint32_t flow, uint32_t role,
                               const std::string& device_id) {
  if (flow != kFlowRender || (role != kRoleConsole && role != kRoleMultimedia)) return;
  queue_endpoint_event_line(client, "default_device_changed", device_id, role);
  // Locked only now, because queue_endpoint_event_line takes the same non-recursive mutex.
  const std::lock_guard lock(client.mutex);
  if (!device_id.empty() && device_id != client.bound_endpoint_id) {
    client.rebind_reason = "default_render_device_changed";
    client.rebind_device_id = device_id;
    client.rebind_sink_index = 0;
    client.rebind_requested.exchange(true);
  }
  // Wakes even without a request, so a re-bind waiting in its back-off retries at once.
  client.wake.notify_all();
}

void on_device_added(EndpointNotificationClient& client, const std::string& device_id) {
  queue_endpoint_event_line(client, "device_added", device_id, 0);
  client.wake.notify_all();
}

// A sink unloaded and another loaded under its name: the old one's removal
// may come after the capture already moved to the new one, which it must not
// leave for it.
void on_device_removed(EndpointNotificationClient& client, const std::string& device_id, uint32_t sink_index) {
  queue_endpoint_event_line(client, "device_removed", device_id, 0);
  if (is_bound_endpoint(client, device_id, sink_index)) {
    request_endpoint_rebind(client, "bound_device_removed", device_id, sink_index);
  }
}

void on_property_value_changed(EndpointNotificationClient& client, const std::string& device_id) {
  queue_endpoint_event_line(client, "device_property_changed", device_id, 0);
}

void dispatch_audio_device_event(EndpointNotificationClient& client, const AudioDeviceEvent& event) {
  // The bound id is stored escaped too, so both sides compare in the same form.
  const std::string device_id = escape_control_bytes(event.sink_name);
  switch (event.kind) {
    case AudioDeviceEventKind::DefaultChanged:
      // The sound server has one default output for every role.
      on_default_device_changed(client, kFlowRender, kRoleConsole, device_id);
      break;
    case AudioDeviceEventKind::Added:
      on_device_added(client, device_id);
      break;
    case AudioDeviceEventKind::Removed:
      on_device_removed(client, device_id, event.sink_index);
      break;
    case AudioDeviceEventKind::Changed:
      on_property_value_changed(client, device_id);
      break;
  }
}

std::vector<std::string> drain_endpoint_event_lines(EndpointNotificationClient& client) {
  std::vector<std::string> taken;
  const std::lock_guard lock(client.mutex);
  // Called on every capture pass: nothing is allocated while the queue is empty.
  if (client.event_lines.empty()) return taken;
  taken.assign(std::make_move_iterator(client.event_lines.begin()), std::make_move_iterator(client.event_lines.end()));
  client.event_lines.clear();
  return taken;
}

bool wait_endpoint_notification(EndpointNotificationClient& client, uint32_t ms) {
  if (ms == 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock lock(client.mutex);
  // The mutex is released during the wait, so callbacks can queue lines meanwhile. With no
  // predicate, true says only that something woke the thread, not what changed.
  return client.wake.wait_until(lock, deadline) == std::cv_status::no_timeout;
}
