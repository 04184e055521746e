#include "discovery_link.h"

#include <linux/if_addr.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>

#include "support/netns.h"
#include "support/starvation_report.h"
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

std::string namespace_of(const std::string& process) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + process + "/ns/net", error).string();
}

// The link-local addresses on `device` in the network namespace of `process`
// ("self": the test's own), from the kernel's table of IPv6 addresses.
struct LinkLocals {
  size_t count = 0;
  size_t tentative = 0;  // still under duplicate address detection: no use as a source yet
};

LinkLocals link_locals(const std::string& process, const std::string& device) {
  LinkLocals found;
  std::istringstream table(duv_test::read_file_text("/proc/" + process + "/net/if_inet6"));
  std::string address, index, prefix, scope, flags, name;
  while (table >> address >> index >> prefix >> scope >> flags >> name) {
    if (name != device || address.rfind("fe80", 0) != 0) continue;
    ++found.count;
    if ((std::stoul(flags, nullptr, 16) & IFA_F_TENTATIVE) != 0) ++found.tentative;
  }
  return found;
}

size_t planned_link_locals(const std::vector<std::string>& addresses) {
  return static_cast<size_t>(std::count_if(addresses.begin(), addresses.end(),
                                           [](const std::string& a) { return a.rfind("fe80", 0) == 0; }));
}

// The kernel gives an end of the link a link-local address of its own only
// once the link has carrier and its queue is live. Until then what that end
// sends is dropped, and the program's adapter list leaves v0 out as not
// running: a scan started then has no interface to ask on. The test's end
// must also be past duplicate address detection.
struct LinkState {
  bool ready = false;
  std::string text;
};

LinkState link_state(const std::string& peer, const DiscoveryLinkPlan& plan) {
  const LinkLocals own = link_locals("self", "v0");
  const LinkLocals far = link_locals(peer, "v1");
  return {own.count > planned_link_locals({plan.own_ipv6}) && own.tentative == 0 &&
              far.count > planned_link_locals(plan.peer_ipv6),
          "v0 link-local addresses " + std::to_string(own.count) + " (" + std::to_string(own.tentative) +
              " tentative), v1 " + std::to_string(far.count) + " (" + std::to_string(far.tentative) + " tentative)"};
}

}  // namespace

DiscoveryLink start_discovery_link(const DiscoveryLinkPlan& plan, const std::vector<std::string>& peer_argv) {
  DiscoveryLink link;
  std::vector<std::string> argv{"unshare", "-n", "--", DUV_PYTHON};
  argv.insert(argv.end(), peer_argv.begin(), peer_argv.end());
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
  errors += run_ip({"link", "set", "v1", "netns", pid});
  errors += configure_peer_side(link.peer->pid(), plan);
  errors += configure_own_side(plan);
  link.failures = fail_lines(errors);
  LinkState state;
  if (!duv_test::wait_until([&] { return (state = link_state(pid, plan)).ready; }, 20000ms)) {
    link.failures += "FAIL: the link never came up: " + state.text + "; " + duv_test::host_load_text() + "\n";
  }
  link.peer->write_line("go");
  if (!link.peer->wait_for_line("ready", 20000ms)) {
    link.failures += "FAIL: peer never said ready; its output: " + link.peer->output() + "\n";
  }
  return link;
}
