#pragma once
// A receiver's host name to the numeric address the program then uses as if
// it had been typed. The lookup runs on the resolver's own thread; the caller
// waits for it only while `stop` stays false, so a stop abandons a lookup that
// may take the resolver's whole time-out; with `stop` already true none is
// started. Never call it on the GTK thread.
#include <atomic>
#include <string>
#include <vector>

struct HostLookupResult {
  // Every address of the name, each once: those of the preferred family (IPv6
  // when prefer_ipv6, else IPv4) first, then the others, each family in the
  // resolver's order; an IPv6 link-local result keeps its "%zone". Empty when
  // the name does not resolve or the lookup was abandoned.
  std::vector<std::string> addresses;
  bool abandoned_by_stop = false;
};

[[nodiscard]] HostLookupResult resolve_host_name(const std::string& name, bool prefer_ipv6,
                                                 const std::atomic<bool>& stop);
