#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/net_change_monitor.h"
#include "platform/process_signals.h"

struct NetChangeSubscription {
  NetChangeKind kind = NetChangeKind::Interface;
  int netlink_fd = -1;
  int stop_fd = -1;  // eventfd: written once to end the thread
  std::function<void(NetChangeKind)> callback;
  std::atomic<uint64_t> overruns{0};
  std::atomic<uint64_t> callback_failures{0};
  std::thread thread;  // owned here; joined by NetChangeSubscriptionStop
};

namespace {
uint32_t groups_for(NetChangeKind kind) {
  if (kind == NetChangeKind::Interface) return RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  return RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
}

int open_netlink(uint32_t groups) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = groups;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Counts the change messages waiting on the socket and reads it empty. An
// overrun of the socket's buffer (reported once as ENOBUFS, which also clears
// it) counts as one change, since some notifications were lost; the messages
// queued after it are still read.
int drain_messages(NetChangeSubscription& subscription) {
  std::array<uint8_t, 16384> buffer{};
  int changes = 0;
  for (;;) {
    const ssize_t got = recv(subscription.netlink_fd, buffer.data(), buffer.size(), 0);
    if (got >= 0) {
      changes += count_net_change_messages(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(got)));
    } else if (errno == ENOBUFS) {
      subscription.overruns.fetch_add(1);
      ++changes;
    } else if (errno != EINTR) {
      return changes;
    }
  }
}

void deliver(NetChangeSubscription& subscription) {
  try {
    subscription.callback(subscription.kind);
  } catch (...) {
    // The callback's failure is its own; the monitor must outlive it.
    subscription.callback_failures.fetch_add(1);
  }
}

void monitor_loop(NetChangeSubscription* subscription) {
  const ThreadFaultStack fault_stack;
  std::array<pollfd, 2> fds{pollfd{subscription->netlink_fd, POLLIN, 0}, pollfd{subscription->stop_fd, POLLIN, 0}};
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLNVAL) return;
    // POLLERR is the overrun: drain reads it as ENOBUFS and goes on.
    if ((fds[0].revents & (POLLIN | POLLERR)) == 0) continue;
    const int changes = drain_messages(*subscription);
    for (int i = 0; i < changes; ++i) deliver(*subscription);
  }
}

void close_fds(NetChangeSubscription* subscription) {
  if (subscription->netlink_fd >= 0) close(subscription->netlink_fd);
  if (subscription->stop_fd >= 0) close(subscription->stop_fd);
}
}  // namespace

int count_net_change_messages(std::span<const uint8_t> datagram) {
  constexpr size_t kHeaderSize = 16;  // length u32, type u16, flags u16, sequence u32, port u32
  static_assert(sizeof(nlmsghdr) == kHeaderSize);
  int changes = 0;
  size_t offset = 0;
  while (datagram.size() - offset >= kHeaderSize) {
    uint32_t length = 0;
    uint16_t type = 0;
    std::memcpy(&length, datagram.data() + offset, sizeof length);  // host byte order by definition
    std::memcpy(&type, datagram.data() + offset + 4, sizeof type);
    if (length < kHeaderSize || length > datagram.size() - offset) break;
    if (type != NLMSG_NOOP && type != NLMSG_ERROR && type != NLMSG_DONE) ++changes;
    const size_t aligned = (static_cast<size_t>(length) + 3u) & ~size_t{3};
    if (aligned >= datagram.size() - offset) break;
    offset += aligned;
  }
  return changes;
}

void NetChangeSubscriptionStop::operator()(NetChangeSubscription* subscription) const {
  if (subscription == nullptr) return;
  const uint64_t one = 1;
  if (subscription->thread.joinable()) {
    ssize_t written = write(subscription->stop_fd, &one, sizeof one);
    (void)written;  // an eventfd counter cannot overflow from a single write
    subscription->thread.join();
  }
  close_fds(subscription);
  delete subscription;
}

NetChangeMonitorCounts net_change_monitor_counts(const NetChangeHandle& handle) {
  if (!handle) return {};
  return {handle->overruns.load(), handle->callback_failures.load()};
}

NetChangeHandle subscribe_net_changes(NetChangeKind kind, std::function<void(NetChangeKind)> callback) {
  auto* raw = new NetChangeSubscription;
  NetChangeHandle handle(raw);
  raw->kind = kind;
  raw->callback = std::move(callback);
  raw->netlink_fd = open_netlink(groups_for(kind));
  raw->stop_fd = eventfd(0, EFD_CLOEXEC);
  if (raw->netlink_fd < 0 || raw->stop_fd < 0) return NetChangeHandle();
  try {
    raw->thread = std::thread(monitor_loop, raw);
  } catch (const std::system_error&) {
    return NetChangeHandle();
  }
  return handle;
}
