// The endpoint notification client: its bounded queue, which events ask for a
// re-bind, and its wait.
#include "sources/wasapi_endpoint_notification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// Puts the client in the state of a worker bound to one output. The id and the sink number change
// under the client's mutex, so an event handler cannot see one without the other.
void bind_to(EndpointNotificationClient& client, const std::string& id, uint32_t sink_index = 7) {
  const std::lock_guard lock(client.mutex);
  client.bound_endpoint_id = id;
  client.bound_sink_index = sink_index;
}

// Takes the request the way a consumer would: the exchange clears the flag, so one request is seen
// once, and the reason is then read under the mutex. An empty result means that no re-bind was
// requested.
std::string taken_reason(EndpointNotificationClient& client) {
  if (!client.rebind_requested.exchange(false)) return "";
  const std::lock_guard lock(client.mutex);
  return client.rebind_reason;
}

TEST(EndpointNotification, QueueKeepsTheNewest32InOrder) {
  EndpointNotificationClient client({});
  // 33 events into 32 places: sink0 is dropped, so the lines run from sink1 to sink32.
  for (int i = 0; i < 33; ++i) on_device_added(client, "sink" + std::to_string(i));
  const std::vector<std::string> lines = drain_endpoint_event_lines(client);
  ASSERT_EQ(lines.size(), 32u);
  EXPECT_EQ(lines.front(),
            "duVUrav WASAPI_ENDPOINT_EVENT: event=device_added flow=eRender role=0 device_id=\"sink1\" state=0 "
            "callback_enqueue_only=true");
  EXPECT_NE(lines.back().find("device_id=\"sink32\""), std::string::npos);
  // Draining takes the lines out, so a second call finds nothing.
  EXPECT_TRUE(drain_endpoint_event_lines(client).empty());
}

// A re-bind is requested in two cases: the default moves to a different named sink, or the bound
// sink is removed. Each event still leaves one line in the queue, whether or not it asks for a
// re-bind.
TEST(EndpointNotification, WhichEventsRequestARebind) {
  const struct {
    const char* name;
    const char* bound;  // sink number 7
    AudioDeviceEventKind kind;
    const char* device;
    // Removal is matched by this number as well as by name. With "a" bound as number 7, removing
    // "a" number 6 requests nothing, because that is an older sink of the same name. Default
    // changes are compared by name; these cases pass 0 here.
    uint32_t sink_index;
    const char* reason;  // "" when no re-bind may be requested
    const char* event;
  } cases[] = {
      {"new default", "a", AudioDeviceEventKind::DefaultChanged, "b", 0, "default_render_device_changed",
       "default_device_changed"},
      {"default is the bound sink", "a", AudioDeviceEventKind::DefaultChanged, "a", 0, "", "default_device_changed"},
      {"default to nothing", "a", AudioDeviceEventKind::DefaultChanged, "", 0, "", "default_device_changed"},
      {"bound sink removed", "a", AudioDeviceEventKind::Removed, "a", 7, "bound_device_removed", "device_removed"},
      {"old sink of the bound name removed", "a", AudioDeviceEventKind::Removed, "a", 6, "", "device_removed"},
      {"other sink removed", "a", AudioDeviceEventKind::Removed, "b", 8, "", "device_removed"},
      {"removal before any bind", "", AudioDeviceEventKind::Removed, "", 7, "", "device_removed"},
      {"sink added", "a", AudioDeviceEventKind::Added, "c", 8, "", "device_added"},
      {"bound sink changed", "a", AudioDeviceEventKind::Changed, "a", 7, "", "device_property_changed"},
  };
  for (const auto& c : cases) {
    // A new client per case, so neither a pending request nor a queued line carries over.
    EndpointNotificationClient client({});
    bind_to(client, c.bound);
    dispatch_audio_device_event(client, AudioDeviceEvent{c.kind, c.device, c.sink_index});
    EXPECT_EQ(taken_reason(client), c.reason) << c.name;
    const std::vector<std::string> lines = drain_endpoint_event_lines(client);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find(std::string("event=") + c.event + " "), std::string::npos) << c.name;
    EXPECT_NE(lines[0].find(std::string("device_id=\"") + c.device + "\""), std::string::npos) << c.name;
  }
}

// Only the render flow with the console or multimedia role counts. The other combinations neither
// request a re-bind nor leave a line, although "b" differs from the bound "a".
TEST(EndpointNotification, DefaultChangesOfOtherFlowsAndRolesAreIgnored) {
  const struct {
    uint32_t flow;
    uint32_t role;
    bool handled;
  } cases[] = {{kFlowRender, kRoleConsole, true},
               {kFlowRender, kRoleMultimedia, true},
               {kFlowRender, kRoleCommunications, false},
               {kFlowCapture, kRoleConsole, false}};
  for (const auto& c : cases) {
    EndpointNotificationClient client({});
    bind_to(client, "a");
    on_default_device_changed(client, c.flow, c.role, "b");
    EXPECT_EQ(client.rebind_requested.load(), c.handled) << c.flow << "/" << c.role;
    const std::vector<std::string> lines = drain_endpoint_event_lines(client);
    EXPECT_EQ(lines.size(), c.handled ? 1u : 0u);
    if (c.handled) {
      EXPECT_NE(lines[0].find("role=" + std::to_string(c.role) + " "), std::string::npos);
    }
  }
}

TEST(EndpointNotification, SinkNamesAreEscapedBeforeTheyReachALine) {
  EndpointNotificationClient client({});
  // The newline and the escape byte must come out as the visible text \x0a and \x1b. Left raw, the
  // newline would split the entry and the rest of the name would read as a log line of its own.
  dispatch_audio_device_event(client, AudioDeviceEvent{AudioDeviceEventKind::Added, "evil\nduVUrav FAKE\x1b"});
  const std::vector<std::string> lines = drain_endpoint_event_lines(client);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
  EXPECT_NE(lines[0].find("device_id=\"evil\\x0aduVUrav FAKE\\x1b\""), std::string::npos);
}

// Both waits end without an event and return false, the second after its 30 ms. The two-second
// bound is wide so that a busy machine does not fail the test.
TEST(EndpointNotification, ZeroWaitReturnsAtOnce) {
  EndpointNotificationClient client({});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_endpoint_notification(client, 0));
  EXPECT_FALSE(wait_endpoint_notification(client, 30));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(EndpointNotificationConcurrency, ArrivalEndsAWaitEarly) {
  EndpointNotificationClient client({});
  std::atomic<bool> returned{false};
  // A plain bool and duration are enough, because the main thread reads them only after join.
  bool woken = false;
  std::chrono::steady_clock::duration waited{};
  std::thread waiter([&] {
    const auto start = std::chrono::steady_clock::now();
    woken = wait_endpoint_notification(client, 5000);
    waited = std::chrono::steady_clock::now() - start;
    returned.store(true);
  });
  // Announce every 5 ms until the waiter returns: a broadcast before it waits is lost.
  for (int i = 0; i < 1000 && !returned.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    on_device_added(client, "late_sink");
  }
  waiter.join();
  EXPECT_TRUE(woken);
  // A wait that ran to its timeout would take 5 seconds, so staying under 4 shows that the event
  // ended it.
  EXPECT_LT(waited, std::chrono::seconds(4));
}

}  // namespace
