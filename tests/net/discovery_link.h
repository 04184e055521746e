#pragma once
// A two-namespace test network for discovery: the test's own namespace (the
// program's side, v0) and the namespace of a peer process (v1), joined by a
// veth pair with IPv4 and IPv6 (nodad) addresses. Call inside
// run_in_network_namespace only.
#include <memory>
#include <string>
#include <vector>

#include "support/peer_process.h"

struct DiscoveryLink {
  std::unique_ptr<PeerProcess> peer;
  std::string failures;  // "FAIL: ..." lines of the set-up
};

struct DiscoveryLinkPlan {
  std::string own_ipv4 = "10.77.0.1/28";
  std::string own_ipv6 = "fd77::1/64";
  std::vector<std::string> peer_ipv4;  // with prefix, e.g. "10.77.0.2/28"
  std::vector<std::string> peer_ipv6;
  std::vector<std::string> own_routes;  // extra IPv4 routes over v0, e.g. "10.78.0.0/24"
};

// Starts the peer (argv after the interpreter) in a namespace of its own, wires
// the link, waits until both ends of it carry traffic, then tells the peer to
// go and waits for its "ready" line.
[[nodiscard]] DiscoveryLink start_discovery_link(const DiscoveryLinkPlan& plan, const std::vector<std::string>& peer_argv);
