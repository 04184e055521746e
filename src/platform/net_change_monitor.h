#pragma once
// Notifications of network interface and route changes. Each subscription owns
// one kernel notification socket and one thread that calls the callback once
// per change message; the callback runs on that thread and must not block for
// long. Ending a subscription (resetting its handle) stops and joins the
// thread, so it must not happen inside the callback or under a lock the
// callback takes.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

enum class NetChangeKind {
  Interface,  // link state and interface address changes
  Route,      // IPv4 and IPv6 route changes
};

struct NetChangeSubscription;
struct NetChangeSubscriptionStop {
  void operator()(NetChangeSubscription* subscription) const;
};
using NetChangeHandle = std::unique_ptr<NetChangeSubscription, NetChangeSubscriptionStop>;

// Starts a subscription for one kind of change in the caller's network
// namespace; an empty handle when the socket or the thread cannot be made.
// No notification is delivered for the state that exists at the start.
// When the kernel drops notifications because the callback fell behind (the
// socket's buffer overran), the overrun is counted and delivered as one change,
// so the caller looks at the state afresh, and monitoring goes on. An
// exception that leaves the callback is counted and monitoring goes on.
[[nodiscard]] NetChangeHandle subscribe_net_changes(NetChangeKind kind, std::function<void(NetChangeKind)> callback);

struct NetChangeMonitorCounts {
  uint64_t overruns = 0;
  uint64_t callback_failures = 0;
};
// Any thread; zeros for an empty handle.
[[nodiscard]] NetChangeMonitorCounts net_change_monitor_counts(const NetChangeHandle& handle);

// The number of change notifications in one datagram of the kernel's routing
// notification socket: every message except no-op, error and done messages.
// Reads the message headers explicitly with length checks and stops at the
// first header whose length does not fit the datagram.
[[nodiscard]] int count_net_change_messages(std::span<const uint8_t> datagram);
