// A refused RTP start, end to end, run by the test of the same name inside a
// user and network namespace of its own ("unshare --user --map-root-user
// --net"). Its routing policy prohibits UDP to the receiver's control port (a
// local firewall policy, as a host may really have): pairing, SETUP and
// RECORD still succeed over TCP and audio could still reach the data port,
// but the first time-sync packet cannot be sent, so the RTP start gate
// refuses the stream. The worker must end the run itself (TEARDOWN, flags
// cleared, every thread joined) instead of keeping an audio-less session
// alive on /feedback. Prints a "FAIL: " line per failed check and exits 1
// when there is any.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "support/child_checks.h"
#include "support/temp_dir_log_capture.h"
#include "pipeline/stream_handle.h"
#include "support/netns.h"
#include "support/starvation_report.h"
#include "support/worker_emulator_support.h"

using namespace std::chrono_literals;

namespace {

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The receiver's control port: below the namespace's ephemeral range, so no
// socket bound to any port can take it before the emulator does.
constexpr uint16_t kReceiverControlPort = 39000;

// The local table's rule has priority 0 and would match first; moved below the
// prohibition, loopback still finds its routes, except for UDP to the
// receiver's control port.
std::string prohibit_udp_to_control_port() {
  std::string failed = write_sysctl("/proc/sys/net/ipv4/ip_local_port_range", "40000 49999");
  failed += run_ip({"rule", "add", "pref", "10", "ipproto", "udp", "dport", std::to_string(kReceiverControlPort),
                    "prohibit"});
  failed += run_ip({"rule", "del", "pref", "0"});
  failed += run_ip({"rule", "add", "pref", "100", "lookup", "local"});
  return failed;
}

// errno of a UDP datagram sent to loopback; 0 when it went out.
int udp_send_error(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = loopback(port);
  const char byte = 0;
  const ssize_t sent = sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  const int error = sent < 0 ? errno : 0;
  close(fd);
  return error;
}

bool tcp_connects_on_loopback() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof(address);
  bool ok = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ok = ok && connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(client);
  close(listener);
  return ok;
}

std::string refused_start_run() {
  ChildChecks c;
  c.check(run_ip({"link", "set", "lo", "up"}).empty(), "loopback up");
  const std::string policy = prohibit_udp_to_control_port();
  c.check(policy.empty(), "UDP prohibition rule: " + policy);
  const int blocked = udp_send_error(kReceiverControlPort);
  c.check(blocked == EACCES, std::string("UDP to the control port under the policy: ") + std::strerror(blocked));
  const int other = udp_send_error(kReceiverControlPort + 1);
  c.check(other == 0, std::string("UDP to another port under the policy: ") + std::strerror(other));
  c.check(tcp_connects_on_loopback(), "loopback TCP under the policy");
  if (!c.report.empty()) return c.report;

  const duv_test::TempDirLogCapture log;
  ReceiverEmulator emulator({"--control-port", std::to_string(kReceiverControlPort)});
  c.check(emulator.port() != 0, "emulator started");
  if (emulator.port() == 0) return c.report;
  playback_test::write_play_settings(SourceKind::TestTone);
  // A sanitizer may start a helper thread with the first thread of the
  // process; one started and joined here puts it into the baseline.
  std::thread([] {}).join();
  const size_t threads_before = thread_count();
  constexpr uint64_t kSessionId = 1701;
  {
    playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), kSessionId);
    // Refused, the worker ends on its own at once; a session kept alive would
    // never end. The half minute is for a starved host's pairing and SETUP.
    c.check(worker.finish(30s), "the worker ended by itself; " + duv_test::host_load_text());
  }
  c.check(thread_count() == threads_before, "threads left running: " + std::to_string(thread_count()) + " against " +
                                                std::to_string(threads_before) + " before the run");

  // The receiver's view: a complete SETUP/RECORD, the first time-sync never
  // arrived, no audio (which the policy would let through), no /feedback, and
  // the session torn down.
  for (const char* kind : {"setup1", "setup2", "record"}) {
    c.check(emulator.events({std::string("\"event\": \"") + kind + "\""}).size() == 1, std::string(kind) + " once");
  }
  c.check(emulator.events({"\"event\": \"control_datagram\""}).empty(), "no time-sync packet arrived");
  c.check(emulator.events({"\"event\": \"rtp\""}).empty(), "no RTP datagram arrived");
  c.check(emulator.events({"\"event\": \"feedback\""}).empty(), "no /feedback after the refusal");
  c.check(emulator.wait_events({"\"event\": \"teardown\""}).size() == 1, "one TEARDOWN");
  c.check(emulator.wait_events({"\"event\": \"closed\""}).size() == 1, "control connection closed");

  // The worker's view: why the gate refused, the refusal line, the stop.
  c.check(log.lines_with("M4 FIRST_PT84_TX: false").size() == 1, "first time-sync reported unsent");
  c.check(!log.lines_with("runtime_start_gate:first_PT84_not_sent").empty(), "gate names the unsent time-sync");
  c.check(log.lines_with("RTP_START_REFUSED_ABORT").size() == 1, "one RTP_START_REFUSED_ABORT line");
  c.check(log.lines_with("START_STREAM_END").empty(), "no stream reported as created");
  for (const char* started : {"WIP016_PUMP_THREAD_CREATE", "PUMP_BEGIN", "TEST_TONE_BEGIN"}) {
    c.check(log.lines_with(started).empty(), std::string("nothing started, yet logged ") + started);
  }
  c.check(stop_source_text() == std::string("SetupRecordAbort"), "stop source " + stop_source_text());
  c.check(stop_detail_text() == std::string("rtp_start_gate_refused_inert_stream_handle"),
          "stop detail " + stop_detail_text());
  c.check(g_state.stop.load(), "stop flag raised");
  c.check(!g_state.playback_active.load(), "playback flag cleared");
  c.check(g_active_session_id.load() == 0, "active session id cleared");
  {
    std::lock_guard<std::mutex> lock(g_active_stream_handle.mutex);
    c.check(g_active_stream_handle.handle == nullptr, "stream handle still published for the volume control");
  }
  c.check(playback_test::control_session_leftovers().empty(),
          "control session left: " + playback_test::control_session_leftovers());
  if (!c.report.empty()) {
    for (const char* tag : {"STOP_SOURCE", "PT84", "RTP START", "RTP_START", "START_STREAM"}) {
      for (const std::string& line : log.lines_with(tag)) c.note(line);
    }
    for (const std::string& line : emulator.events({""})) c.note(line);
  }
  return c.report;
}

}  // namespace

int main() {
  const std::string report = refused_start_run();
  std::cout << report << std::flush;
  return report.empty() ? 0 : 1;
}
