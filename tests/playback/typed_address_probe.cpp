// Typed receiver addresses through a whole worker run, each run by its test
// inside a user and network namespace of its own ("unshare --user
// --map-root-user --net"), which this program configures:
//   named-zone        the receiver emulator on the far side of a veth link, in
//                     a second namespace, at a link-local address; typed as
//                     "[fe80::2%v0]:port", the zone naming the sender's own
//                     interface as a person (and the system) writes it.
//   ipv6-refused      a listed receiver with an IPv6 and an IPv4 address,
//                     picked with IPv6 preferred: nothing answers on its IPv6
//                     address, the emulator on its IPv4 one.
// Prints a "FAIL: " line per failed check and exits 1 when there is any.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <string>

#include "support/child_checks.h"
#include "support/temp_dir_log_capture.h"
#include "support/peer_process.h"
#include "support/netns.h"
#include "support/starvation_report.h"
#include "support/worker_emulator_support.h"

using namespace std::chrono_literals;

namespace {

std::string namespace_of(const std::string& process) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + process + "/ns/net", error).string();
}

// errno of a TCP connect to the address and port; 0 when it connected.
int tcp_connect_error(const char* ipv6, uint16_t port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  inet_pton(AF_INET6, ipv6, &address.sin6_addr);
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int error = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ? 0 : errno;
  close(fd);
  return error;
}

// Addresses take effect at once, and the kernel's own link-local addresses
// are never left tentative, so no wait for duplicate address detection.
std::string veth_pair_without_dad() {
  std::string failed = run_ip({"link", "set", "lo", "up"});
  failed += write_sysctl("/proc/sys/net/ipv6/conf/default/accept_dad", "0");
  failed += run_ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
  return failed;
}

// The audio of a run reached the receiver: a user's Stop then ends it with a TEARDOWN.
void check_stream_reached(ChildChecks& c, const ReceiverEmulator& emulator, playback_test::WorkerRunner& worker) {
  c.check(playback_test::wait_rtp_count(emulator, 100, 40s) >= 100,
          "audio never reached the receiver; " + duv_test::host_load_text());
  request_stop(StopSource::UserButton, "test_user_stop");
  c.check(worker.finish(20s), "the worker ended after the Stop");
  c.check(emulator.events({"\"event\": \"record\""}).size() == 1, "one RECORD at the receiver");
  c.check(emulator.wait_events({"\"event\": \"teardown\""}).size() == 1, "one TEARDOWN");
}

void note_failure_context(ChildChecks& c, const duv_test::TempDirLogCapture& log, const ReceiverEmulator& emulator) {
  if (c.report.empty()) return;
  for (const char* tag : {"HKP BOOTSTRAP", "IP_FAMILY", "not understood", "Playback failed", "connect"}) {
    for (const std::string& line : log.lines_with(tag)) c.note(line);
  }
  for (const std::string& line : emulator.events({"\"event\""})) c.note(line.substr(0, 200));
}

std::string named_zone_run() {
  ChildChecks c;
  c.check(veth_pair_without_dad().empty(), "veth pair");
  // The far side: a network namespace held by a process that waits on its input.
  PeerProcess far({"unshare", "-n", "--", "cat"});
  c.check(far.started(), "far namespace holder started");
  const std::string pid = std::to_string(far.pid());
  c.check(duv_test::wait_until([&] { return namespace_of(pid) != namespace_of("self"); }, 5000ms),
          "far namespace made");
  if (!c.report.empty()) return c.report;
  std::string link = run_ip({"link", "set", "v1", "netns", pid});
  link += run_ip_in(far.pid(), {"link", "set", "lo", "up"});
  link += run_ip_in(far.pid(), {"addr", "add", "fe80::2/64", "dev", "v1", "nodad"});
  link += run_ip_in(far.pid(), {"link", "set", "v1", "up"});
  link += run_ip({"addr", "add", "fe80::1/64", "dev", "v0", "nodad"});
  link += run_ip({"link", "set", "v0", "up"});
  c.check(link.empty(), "link configured: " + link);
  if (!c.report.empty()) return c.report;

  const duv_test::TempDirLogCapture log;
  const ReceiverEmulator emulator({"--host", "fe80::2%v1"}, {"/usr/bin/nsenter", "-t", pid, "-n", "--"});
  c.check(emulator.port() != 0, "emulator started on the far side");
  if (emulator.port() == 0) return c.report;
  playback_test::write_play_settings(SourceKind::TestTone);
  const std::string port = std::to_string(emulator.port());
  {
    playback_test::WorkerRunner worker("[fe80::2%v0]:" + port, 1801);
    check_stream_reached(c, emulator, worker);
  }
  // The endpoint's zone is the index of the named interface.
  const std::string endpoint =
      "selected_family=ipv6 selected_endpoint=[fe80::2%" + std::to_string(if_nametoindex("v0")) + "]:" + port;
  c.check(log.lines_with(endpoint).size() == 1, "no line names the chosen " + endpoint);
  note_failure_context(c, log, emulator);
  return c.report;
}

std::string ipv6_refused_run() {
  ChildChecks c;
  // An IPv6-ready host: an interface that is up, with a link-local address.
  std::string link = veth_pair_without_dad();
  link += run_ip({"addr", "add", "fe80::1/64", "dev", "v0", "nodad"});
  link += run_ip({"link", "set", "v0", "up"});
  link += run_ip({"link", "set", "v1", "up"});
  c.check(link.empty(), "link configured: " + link);
  if (!c.report.empty()) return c.report;

  const duv_test::TempDirLogCapture log;
  const ReceiverEmulator emulator;
  c.check(emulator.port() != 0, "emulator started");
  if (emulator.port() == 0) return c.report;
  playback_test::write_play_settings(SourceKind::TestTone);
  ReceiverRecord listed;
  listed.name = "Kitchen";
  listed.device_id = "AA:BB:CC:DD:EE:01";
  listed.raop_instance = "AABBCCDDEE01@Kitchen._raop._tcp.local.";
  listed.addrs = {"::1", "127.0.0.1"};
  listed.raop_port = emulator.port();
  {
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    g_state.discovered_receivers = {listed};
  }
  c.check(tcp_connect_error("::1", emulator.port()) == ECONNREFUSED, "the receiver's IPv6 address refuses");
  // Picking the receiver with IPv6 preferred fills in its IPv6 endpoint.
  const std::string port = std::to_string(emulator.port());
  {
    playback_test::WorkerRunner worker("[::1]:" + port, 1802, true);
    check_stream_reached(c, emulator, worker);
  }
  // The typed IPv6 endpoint was the one tried first; the emulator listens on
  // IPv4 only, so the stream it received came over the IPv4 fallback.
  c.check(log.lines_with("selected_family=ipv6 selected_endpoint=[::1]:" + port).size() == 1,
          "the typed IPv6 endpoint was not the one chosen first");
  note_failure_context(c, log, emulator);
  return c.report;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  std::string report;
  if (which == "named-zone") {
    report = named_zone_run();
  } else if (which == "ipv6-refused") {
    report = ipv6_refused_run();
  } else {
    report = "FAIL: unknown case \"" + which + "\"\n";
  }
  std::cout << report << std::flush;
  return report.empty() ? 0 : 1;
}
