/*
 * Joins the test's network namespace to that of a Python peer through a veth pair, v0 here and v1
 * there. The pair is made first, then the peer is started and v1 moved into its namespace, and
 * after that both ends get their addresses. "go" tells the peer that the network is set up, and
 * "ready" is its answer. Failures are gathered as text in the returned link.
 */
#include "discovery_link.h"

#include <chrono>
#include <filesystem>

#include "net/adapter_lists.h"
#include "netns.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

std::string fail_lines(const std::string& errors) {
  if (errors.empty()) return {};
  return "FAIL: " + errors + "\n";
}

std::string configure_peer_side(int pid, const DiscoveryLinkPlan& plan) {
  std::string errors = run_ip_in(pid, {"link", "set", "lo", "up"});
  for (const auto& address : plan.peer_ipv4) errors += run_ip_in(pid, {"addr", "add", address, "dev", "v1"});
  for (const auto& address : plan.peer_ipv6) errors += run_ip_in(pid, {"addr", "add", address, "dev", "v1", "nodad"});
  return errors + run_ip_in(pid, {"link", "set", "v1", "up"});
}

std::string configure_own_side(const DiscoveryLinkPlan& plan) {
  std::string errors;
  if (!plan.own_ipv4.empty()) errors += run_ip({"addr", "add", plan.own_ipv4, "dev", "v0"});
  if (!plan.own_ipv6.empty()) errors += run_ip({"addr", "add", plan.own_ipv6, "dev", "v0", "nodad"});
  errors += run_ip({"link", "set", "v0", "up"});
  for (const auto& route : plan.own_routes) errors += run_ip({"route", "add", route, "dev", "v0"});
  return errors;
}

// The link text names the namespace itself, so equal texts mean a shared namespace. A failed read
// gives an empty string and no exception.
std::string namespace_of(const std::string& process) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + process + "/ns/net", error).string();
}

bool own_link_running(const DiscoveryLinkPlan& plan) {
  const std::string own = plan.own_ipv4.substr(0, plan.own_ipv4.find('/'));
  for (const auto& adapter : list_ipv4_adapter_addresses()) {
    if (adapter.address == own) return true;
  }
  return own.empty();
}

}  // namespace

DiscoveryLink start_discovery_link(const DiscoveryLinkPlan& plan, const std::vector<std::string>& peer_argv) {
  DiscoveryLink link;
  std::vector<std::string> argv{"unshare", "-n", "--", DUV_PYTHON};
  argv.insert(argv.end(), peer_argv.begin(), peer_argv.end());
  // New interfaces copy the default setting when created, so this comes before the veth pair.
  std::string errors = write_sysctl("/proc/sys/net/ipv6/conf/default/accept_dad", "0");
  errors += run_ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
  link.peer = std::make_unique<PeerProcess>(argv);
  if (!link.peer->started()) {
    link.failures = "FAIL: peer did not start\n";
    return link;
  }
  const std::string pid = std::to_string(link.peer->pid());
  // The peer unshares its namespace right after it starts; move the link only then.
  if (!duv_test::wait_until([&] { return namespace_of(pid) != namespace_of("self"); }, 5000ms)) {
    errors += "peer never entered a namespace of its own; ";
  }
  // Moving an interface to another namespace clears its addresses and sets it down, so v1 is
  // configured afterwards.
  errors += run_ip({"link", "set", "v1", "netns", pid});
  errors += configure_peer_side(link.peer->pid(), plan);
  errors += configure_own_side(plan);
  link.failures = fail_lines(errors);
  if (!duv_test::wait_until([&] { return own_link_running(plan); }, 5000ms)) {
    link.failures += "FAIL: v0 never came up\n";
  }
  link.peer->write_line("go");
  if (!link.peer->wait_for_line("ready", 20000ms)) {
    link.failures += "FAIL: peer never said ready; its output: " + link.peer->output() + "\n";
  }
  return link;
}
