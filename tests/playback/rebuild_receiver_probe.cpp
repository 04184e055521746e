// A rebuild goes back only to the receiver it lost, through a whole worker
// run, each case run by its test inside a user and network namespace of its
// own ("unshare --user --map-root-user --net", and "--mount" for the typed
// name), which this program configures:
//   scanned      two receivers on port 7000 beyond a veth link, each with a
//                multicast DNS responder (python3-zeroconf) of its own:
//                Kitchen and Attic, nothing typed. The Play picks Attic; its
//                responder stops, as a rebooting receiver's does, and it
//                drops the session and refuses connections. Kitchen must hear
//                nothing; once Attic is back at a new address, found by its
//                device identity, the audio resumes there.
//   typed-name   the receiver typed as "rcvr.test:7100", a name this
//                namespace's /etc/hosts (a file of the probe's, bound over it)
//                resolves to 10.77.0.2, where the emulator drops the session
//                and refuses connections; then the name resolves to 10.77.0.3,
//                where the same receiver listens: the rebuild looks the name
//                up again and plays there.
//   typed-name-second-address
//                the same name with both addresses all along: the session
//                plays at the first, which then drops it and refuses; the
//                same receiver listens at the second from the start. The
//                rebuild goes through the name's addresses and plays there.
//   typed-name-stays-where-it-paired
//                as above, but the receiver at the second address pairs and
//                answers every SETUP with 503 (not ready yet): once reached
//                there, the rebuild's attempts stay at that address.
//   scanned-without-mdns
//                no multicast DNS on the link, the receivers found only by the
//                port 7000 scan, where every hit carries the same placeholder
//                id: the Play finds Attic (10.77.0.3), which drops the session
//                and refuses connections; Kitchen (10.77.0.2), another device,
//                comes up. The rebuild asks Kitchen's GET /info, pairs with
//                nothing there and says another device answers; once Attic is
//                back at 10.77.0.4 its GET /info names it and the audio
//                resumes there.
//   refused-scan-hit
//                the port 7000 scan sees a receiver at 10.77.0.3 that refuses
//                the Play's connect and is gone from the scans of the retries:
//                the end line says what it did.
//   mute-scan-hit
//                no multicast DNS: the Play streams to Attic (10.77.0.3),
//                which drops the session and refuses connections for good;
//                meanwhile something at 10.77.0.2 accepts port 7000 and
//                closes at once, never saying who it is. The rebuild's scans
//                find only that hit and try it; the end line still names the
//                receiver the Play lost, not the hit that was tried.
//   matrix ROW   one row of the rebuild's identity matrix (kMatrixRows): how
//                Attic was chosen, what its GET /info gives, what answers at
//                its old address and where a Stop comes.
// The rebuilds check that the meter rests and the console says it is
// reconnecting while the receiver is away, and that the audio is back when it
// is. Prints a "FAIL: " line per failed check and exits 1 when there is any,
// and how soon the audio came back.
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "net/discovery_link.h"
#include "pipeline/level_meter.h"
#include "support/child_checks.h"
#include "support/netns.h"
#include "support/peer_process.h"
#include "support/starvation_report.h"
#include "support/temp_dir_log_capture.h"
#include "support/udp_peer_fixture.h"
#include "support/worker_emulator_support.h"

using namespace std::chrono_literals;

namespace {

// The emulator as a receiver of the given device identity at address:port.
std::vector<std::string> receiver_at(const std::string& address, const std::string& port, const std::string& device_id,
                                     std::vector<std::string> knobs = {}) {
  std::vector<std::string> argv = {"--host", address, "--port", port, "--info-json",
                                    "{\"deviceID\": \"" + device_id +
                                        "\", \"model\": \"EmulatedReceiver1,1\", \"features\": 496155702036992, "
                                        "\"sourceVersion\": \"366.0\", \"name\": \"Emulated Receiver\"}"};
  argv.insert(argv.end(), knobs.begin(), knobs.end());
  return argv;
}

const std::vector<std::string> kNoKnobs;
const std::vector<std::string> kDropAndRefuse = {"--drop-after-rtp", "500", "--outage", "refuse=inf"};

bool meter_at_rest() {
  return g_level_meter.rms_left.load() == -110.0f && g_level_meter.rms_right.load() == -110.0f &&
         !g_level_meter.has_signal.load();
}

size_t count_of(const duv_test::TempDirLogCapture& log, const std::string& tag) { return log.lines_with(tag).size(); }

// While the receiver is away (its second attempt has failed): the meter rests.
void check_away(ChildChecks& c, const duv_test::TempDirLogCapture& log, const std::string& lost_endpoint) {
  c.check(meter_at_rest(), "the meter held " + std::to_string(g_level_meter.rms_left.load()) +
                               " dBFS while the receiver was away");
  c.check(count_of(log, "Reconnecting to the receiver at " + lost_endpoint + " ...") == 1,
          "no line says the receiver at " + lost_endpoint + " is being reconnected");
}

// The audio reached the receiver where it is back; the user then stops.
void check_back(ChildChecks& c, const duv_test::TempDirLogCapture& log, const ReceiverEmulator& back,
                const std::string& back_endpoint, playback_test::WorkerRunner& worker) {
  const int64_t back_ns = playback_test::monotonic_now_ns();
  c.check(playback_test::wait_rtp_count(back, 100, 40s) >= 100,
          "no audio where the receiver is back; " + duv_test::host_load_text());
  const auto audio = back.events({"\"event\": \"rtp\""});
  if (!audio.empty()) {
    c.note("[ measured ] back at " + back_endpoint + " to its first audio: " +
           std::to_string((rtp_test::json_int(audio.front(), "arrival_ns") - back_ns) / 1'000'000) + " ms");
  }
  c.check(duv_test::wait_until([] { return g_level_meter.rms_left.load() > -110.0f; }, 10s),
          "the meter stayed at rest after the audio came back");
  c.check(!worker.done(), "the Play ended while the receiver was away");
  request_stop(StopSource::UserButton, "test_user_stop");
  c.check(worker.finish(20s), "the worker ended after the Stop");
  c.check(back.events({"\"event\": \"record\""}).size() == 1, "one RECORD where the receiver is back");
  c.check(count_of(log, "Reconnected to the receiver at " + back_endpoint + "; the audio plays again.") == 1,
          "no line says the audio is back at " + back_endpoint);
  c.check(log.lines_with("Playback failed:").empty(), "a failure line");
  c.check(count_of(log, "NET_RECOVERY_RESTART_ARMED:") == 1, "one rebuild covers the whole outage");
}

void note_failure_context(ChildChecks& c, const duv_test::TempDirLogCapture& log) {
  if (c.report.find("FAIL: ") == std::string::npos) return;
  for (const char* tag : {"REFRESH", "NET_RECOVERY", "Selected receiver", "Receiver host name", "Reconnect",
                          "Playback failed", "HKP BOOTSTRAP 00:"}) {
    for (const std::string& line : log.lines_with(tag)) c.note(line.substr(0, 400));
  }
}

void start_responder(std::unique_ptr<PeerProcess>& slot, ChildChecks& c, const std::string& holder,
                             const std::string& receiver) {
  slot = std::make_unique<PeerProcess>(std::vector<std::string>{"nsenter", "-t", holder, "-n", "--", DUV_PYTHON,
                                                                peer_script("mdns_responder.py"), "--first-index=2",
                                                                receiver});
  slot->write_line("go");
  c.check(slot->wait_for_line("ready", 20000ms), "responder " + receiver + " never said ready: " + slot->output());
}

std::string scanned_run() {
  ChildChecks c;
  c.check(run_ip({"link", "set", "lo", "up"}).empty(), "loopback up");
  DiscoveryLinkPlan plan;
  plan.peer_ipv4 = {"10.77.0.2/28", "10.77.0.3/28", "10.77.0.4/28"};
  // Kitchen's responder holds the far namespace; Attic's run there beside it.
  const DiscoveryLink link = start_discovery_link(plan, {peer_script("mdns_responder.py"), "Kitchen=10.77.0.2"});
  c.report += link.failures;
  if (!c.report.empty()) return c.report;
  const std::string holder = std::to_string(link.peer->pid());
  const std::vector<std::string> far = {"/usr/bin/nsenter", "-t", holder, "-n", "--"};
  const std::string attic_id = "AA:BB:CC:00:00:02";
  const ReceiverEmulator kitchen(receiver_at("10.77.0.2", "7000", "AA:BB:CC:00:00:01"), far);
  const ReceiverEmulator attic(receiver_at("10.77.0.3", "7000", attic_id, kDropAndRefuse), far);
  c.check(kitchen.port() == 7000 && attic.port() == 7000, "emulators started on port 7000");
  std::unique_ptr<PeerProcess> attic_responder;
  start_responder(attic_responder, c, holder, "Attic=10.77.0.3");
  if (!c.report.empty()) return c.report;

  const duv_test::TempDirLogCapture log;
  playback_test::write_play_settings(SourceKind::TestTone);
  playback_test::WorkerRunner worker("", 1901);
  // The Play picked Attic (the first receiver the merge lists).
  c.check(playback_test::wait_rtp_count(attic, 100, 40s) >= 100,
          "the Play did not stream to Attic; " + duv_test::host_load_text());
  // Attic's responder stops before it drops the session: no later scan sees it.
  attic_responder->stop();
  c.check(duv_test::wait_until(
              [&] {
                return count_of(log, "NET_RECOVERY_RECEIVER_UNREACHABLE: attempt=2") > 0 ||
                       !kitchen.events({"\"event\": \"connected\""}).empty();
              },
              40s),
          "the rebuild's first scan never ended; " + duv_test::host_load_text());
  check_away(c, log, "10.77.0.3:7000");
  // Attic back at a new address.
  const ReceiverEmulator attic_back(receiver_at("10.77.0.4", "7000", attic_id), far);
  std::unique_ptr<PeerProcess> back_responder;
  start_responder(back_responder, c, holder, "Attic=10.77.0.4");
  check_back(c, log, attic_back, "10.77.0.4:7000", worker);
  c.check(kitchen.events({"\"event\": \"connected\""}).empty(), "the rebuild connected to Kitchen");
  c.check(kitchen.events({"\"event\": \"record\""}).empty(), "Kitchen got a RECORD");
  c.check(count_of(log, "CONNECT_RETRY_REFRESH_RESULT: attempt=2 success=false") == 1,
          "the scan without Attic did not skip the attempt");
  c.check(count_of(log, "success=true old_endpoint=10.77.0.3:7000 new_endpoint=10.77.0.4:7000") == 1,
          "Attic not found again at its new address");
  note_failure_context(c, log);
  return c.report;
}

// The window's console between "Reconnecting to ..." and "Reconnected to
// ...": at most one line a person reads per failed attempt, the ones given,
// and none of the attempts' own lines.
void check_console_frame(ChildChecks& c, const duv_test::TempDirLogCapture& log, const std::string& per_attempt) {
  const std::vector<std::string> between =
      playback_test::window_console_between("Reconnecting to the receiver at ", "Reconnected to the receiver at ");
  const size_t attempts = count_of(log, "NET_RECOVERY_RECEIVER_UNREACHABLE:");
  c.check(between.size() <= attempts, std::to_string(between.size()) + " console lines over " +
                                          std::to_string(attempts) + " failed attempts");
  for (const std::string& text : between) c.check(text == per_attempt, "console line in the rebuild: " + text);
  c.note("[ measured ] console lines while reconnecting: " + std::to_string(between.size()) + " over " +
         std::to_string(attempts) + " failed attempts");
}

// The far namespace's holder for a link without multicast DNS: listens nowhere.
DiscoveryLink link_without_mdns(const std::vector<std::string>& listeners) {
  DiscoveryLinkPlan plan;
  plan.peer_ipv4 = {"10.77.0.2/28", "10.77.0.3/28", "10.77.0.4/28", "10.77.0.5/28", "10.77.0.6/28"};
  std::vector<std::string> argv = {peer_script("tcp7000_listeners.py")};
  argv.insert(argv.end(), listeners.begin(), listeners.end());
  return start_discovery_link(plan, argv);
}

// Pairing, SETUP, RECORD or audio: what a device that is not the session's must never see.
bool played_to(const ReceiverEmulator& emulator) {
  for (const char* event : {"\"event\": \"pair_setup_m1\"", "\"event\": \"setup1\"", "\"event\": \"record\"",
                            "\"event\": \"rtp\""}) {
    if (!emulator.events({event}).empty()) return true;
  }
  return false;
}

// Loopback up and a link to a namespace without multicast DNS, its set-up's
// failures in the checks' report.
DiscoveryLink link_without_mdns_checked(ChildChecks& c) {
  c.check(run_ip({"link", "set", "lo", "up"}).empty(), "loopback up");
  DiscoveryLink link = link_without_mdns({});
  c.report += link.failures;
  return link;
}

// The command prefix that runs a program in the link's far namespace.
std::vector<std::string> far_side(const DiscoveryLink& link) {
  return {"/usr/bin/nsenter", "-t", std::to_string(link.peer->pid()), "-n", "--"};
}

std::string scanned_without_mdns_run() {
  ChildChecks c;
  const DiscoveryLink link = link_without_mdns_checked(c);
  if (!c.report.empty()) return c.report;
  const std::vector<std::string> far = far_side(link);
  const std::string attic_id = "AA:BB:CC:00:00:02";
  const ReceiverEmulator attic(receiver_at("10.77.0.3", "7000", attic_id, kDropAndRefuse), far);
  c.check(attic.port() == 7000, "Attic started on port 7000");
  if (!c.report.empty()) return c.report;

  const duv_test::TempDirLogCapture log;
  playback_test::clear_window_console();
  playback_test::write_play_settings(SourceKind::TestTone);
  playback_test::WorkerRunner worker("", 1903);
  c.check(playback_test::wait_rtp_count(attic, 100, 40s) >= 100,
          "the Play did not stream to Attic; " + duv_test::host_load_text());
  const ReceiverEmulator kitchen(receiver_at("10.77.0.2", "7000", "AA:BB:CC:00:00:01"), far);
  c.check(kitchen.port() == 7000, "Kitchen started on port 7000");
  c.check(duv_test::wait_until(
              [&] { return count_of(log, "The receiver is not back yet: another device answers at 10.77.0.2:7000.") > 0 ||
                           played_to(kitchen); },
              60s),
          "the rebuild never met Kitchen; " + duv_test::host_load_text());
  check_away(c, log, "10.77.0.3:7000");
  const ReceiverEmulator attic_back(receiver_at("10.77.0.4", "7000", attic_id), far);
  check_back(c, log, attic_back, "10.77.0.4:7000", worker);
  c.check(!played_to(kitchen), "Kitchen was paired with, set up or played to");
  c.check(count_of(log, "RECEIVER_IDENTITY_CHECK: required_device_id=" + attic_id +
                            " answered_device_id=AA:BB:CC:00:00:01") > 0,
          "no connect was refused for Kitchen's identity");
  check_console_frame(c, log, "The receiver is not back yet: another device answers at 10.77.0.2:7000.");
  note_failure_context(c, log);
  return c.report;
}

std::string refused_scan_hit_run() {
  ChildChecks c;
  c.check(run_ip({"link", "set", "lo", "up"}).empty(), "loopback up");
  // Seen by the Play's scan, then listening nowhere: the connect is refused.
  const DiscoveryLink link = link_without_mdns({"--once", "10.77.0.3"});
  c.report += link.failures;
  if (!c.report.empty()) return c.report;
  const duv_test::TempDirLogCapture log;
  playback_test::clear_window_console();
  playback_test::write_play_settings(SourceKind::TestTone);
  playback_test::WorkerRunner worker("", 1904);
  c.check(worker.finish(60s), "the Play did not end by itself");
  const auto plain = log.texts_with("Playback failed: ");
  c.check(plain.size() == 1, std::to_string(plain.size()) + " failure lines");
  for (const std::string& line : plain) {
    c.check(line == "Playback failed: the receiver at 10.77.0.3:7000 refused the connection (nothing accepts "
                    "connections on that port) and was not found again.",
            "end line: " + line);
    c.note("[ measured ] end line: " + line);
  }
  c.check(count_of(log, "CONNECT_RETRY_REFRESH_RESULT: attempt=2 success=false") == 1 &&
              count_of(log, "CONNECT_RETRY_REFRESH_RESULT: attempt=3 success=false") == 1,
          "the retries' scans found the receiver");
  const std::vector<std::string> console = playback_test::window_console_texts();
  c.check(std::count(console.begin(), console.end(), plain.empty() ? std::string("-") : plain.front()) == 1,
          "the end line is not in the window's console");
  note_failure_context(c, log);
  return c.report;
}

std::string mute_scan_hit_run() {
  ChildChecks c;
  const DiscoveryLink link = link_without_mdns_checked(c);
  if (!c.report.empty()) return c.report;
  const std::string holder = std::to_string(link.peer->pid());
  const std::vector<std::string> far = far_side(link);
  const ReceiverEmulator attic(receiver_at("10.77.0.3", "7000", "AA:BB:CC:00:00:02", kDropAndRefuse), far);
  c.check(attic.port() == 7000, "Attic started on port 7000");
  if (!c.report.empty()) return c.report;

  const duv_test::TempDirLogCapture log;
  playback_test::write_play_settings(SourceKind::TestTone);
  playback_test::WorkerRunner worker("", 1905);
  c.check(playback_test::wait_rtp_count(attic, 100, 40s) >= 100,
          "the Play did not stream to Attic; " + duv_test::host_load_text());
  PeerProcess mute({"nsenter", "-t", holder, "-n", "--", DUV_PYTHON, peer_script("tcp7000_listeners.py"),
                    "10.77.0.2"});
  mute.write_line("go");
  c.check(mute.wait_for_line("ready", 20000ms), "the mute listener never said ready: " + mute.output());
  c.check(worker.finish(150s), "the Play did not end by itself");
  const auto found = log.lines_with("CONNECT_RETRY_REFRESH_RESULT: attempt=");
  c.check(std::any_of(found.begin(), found.end(),
                      [](const std::string& line) { return line.find("new_endpoint=10.77.0.2:7000") != std::string::npos; }),
          "no retry's scan found the mute hit");
  const auto plain = log.texts_with("Playback failed: ");
  c.check(plain.size() == 1, std::to_string(plain.size()) + " failure lines");
  for (const std::string& line : plain) {
    c.check(line.starts_with("Playback failed: the receiver at 10.77.0.3:7000 went away;"), "end line: " + line);
    c.note("[ measured ] end line: " + line);
  }
  note_failure_context(c, log);
  return c.report;
}

// A hosts file of the probe's own bound over /etc/hosts: rewritten in place,
// every later lookup reads the new address.
class BoundHosts {
 public:
  BoundHosts(const std::filesystem::path& file, const std::vector<std::string>& addresses) : file_(file) {
    write(addresses);
    if (mount(file_.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      error_ = std::string("bind mount over /etc/hosts: ") + std::strerror(errno);
    }
  }
  void write(const std::vector<std::string>& addresses) const {
    std::ofstream out(file_, std::ios::trunc);
    out << "127.0.0.1 localhost\n";
    for (const std::string& address : addresses) out << address << " rcvr.test\n";
  }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  std::filesystem::path file_;
  std::string error_;
};

// The receiver's two addresses on loopback, for a typed name.
void add_receiver_addresses(ChildChecks& c) {
  std::string link = run_ip({"link", "set", "lo", "up"});
  link += run_ip({"addr", "add", "10.77.0.2/32", "dev", "lo"});
  link += run_ip({"addr", "add", "10.77.0.3/32", "dev", "lo"});
  c.check(link.empty(), "addresses: " + link);
}

const std::string kTypedDeviceId = "AA:BB:CC:DD:EE:07";

std::string typed_name_run() {
  ChildChecks c;
  const duv_test::ScopedTempCwd dir;
  add_receiver_addresses(c);
  const BoundHosts hosts(dir.path() / "hosts", {"10.77.0.2"});
  c.check(hosts.error().empty(), hosts.error());
  const ReceiverEmulator first(receiver_at("10.77.0.2", "7100", kTypedDeviceId, kDropAndRefuse));
  c.check(first.port() == 7100, "emulator started at 10.77.0.2:7100");
  if (!c.report.empty()) return c.report;

  const duv_test::TempDirLogCapture log;
  playback_test::write_play_settings(SourceKind::TestTone);
  playback_test::WorkerRunner worker("rcvr.test:7100", 1902);
  c.check(duv_test::wait_until([&] { return !first.events({"\"event\": \"dropped_after_rtp\""}).empty(); }, 40s),
          "the first session was never dropped; " + duv_test::host_load_text());
  // The rebuild's second attempt looked the name up again and still found the old address.
  c.check(duv_test::wait_until([&] { return count_of(log, "NET_RECOVERY_RECEIVER_UNREACHABLE: attempt=2") > 0; },
                               30s),
          "the rebuild's second attempt never failed; " + duv_test::host_load_text());
  check_away(c, log, "10.77.0.2:7100");
  // The receiver back with a new lease: the name resolves to its new address.
  const ReceiverEmulator back(receiver_at("10.77.0.3", "7100", kTypedDeviceId));
  hosts.write({"10.77.0.3"});
  check_back(c, log, back, "10.77.0.3:7100", worker);
  c.check(count_of(log, "Receiver host name \"rcvr.test\" resolved to 10.77.0.3.") == 1,
          "the name was not looked up again");
  note_failure_context(c, log);
  return c.report;
}

// The name with both addresses all along; the Play streams to the first,
// which drops the session and refuses. `second_ready`: the receiver at the
// second plays there; otherwise it pairs and answers every SETUP with 503.
std::string typed_name_two_addresses_run(bool second_ready) {
  ChildChecks c;
  const duv_test::ScopedTempCwd dir;
  add_receiver_addresses(c);
  const BoundHosts hosts(dir.path() / "hosts", {"10.77.0.2", "10.77.0.3"});
  c.check(hosts.error().empty(), hosts.error());
  const ReceiverEmulator first(receiver_at("10.77.0.2", "7100", kTypedDeviceId, kDropAndRefuse));
  const std::vector<std::string> not_ready = {"--status", "setup1=503"};
  const ReceiverEmulator second(receiver_at("10.77.0.3", "7100", kTypedDeviceId, second_ready ? kNoKnobs : not_ready));
  c.check(first.port() == 7100 && second.port() == 7100, "emulators started at 10.77.0.2:7100 and 10.77.0.3:7100");
  if (!c.report.empty()) return c.report;

  const duv_test::TempDirLogCapture log;
  playback_test::write_play_settings(SourceKind::TestTone);
  playback_test::WorkerRunner worker("rcvr.test:7100", second_ready ? 1903 : 1904);
  c.check(playback_test::wait_rtp_count(first, 100, 40s) >= 100,
          "the Play did not stream to the name's first address; " + duv_test::host_load_text());
  c.check(second.events({"\"event\": \"connected\""}).empty(), "the Play connected to the second address");
  c.check(duv_test::wait_until([&] { return !first.events({"\"event\": \"dropped_after_rtp\""}).empty(); }, 40s),
          "the first session was never dropped; " + duv_test::host_load_text());
  const int64_t dropped_ns = playback_test::monotonic_now_ns();
  if (second_ready) {
    check_back(c, log, second, "10.77.0.3:7100", worker);
    c.note("[ measured ] the drop seen to the Stop: " +
           std::to_string((playback_test::monotonic_now_ns() - dropped_ns) / 1'000'000) + " ms");
  } else {
    c.check(duv_test::wait_until([&] { return second.events({"\"event\": \"setup1\""}).size() >= 3; }, 40s),
            "the receiver at the second address was not asked three times; " + duv_test::host_load_text());
    request_stop(StopSource::UserButton, "test_user_stop");
    c.check(worker.finish(20s), "the worker ended after the Stop");
  }
  // Each line names both of the name's addresses, and the one its attempt
  // takes; once the receiver paired at the second, no attempt goes back.
  c.check(count_of(log, "Receiver host name \"rcvr.test\" resolved to 10.77.0.2, 10.77.0.3; trying 10.77.0.2.") == 1,
          "not one line for the first address (the Play's), naming both addresses");
  c.check(count_of(log, "Receiver host name \"rcvr.test\" resolved to 10.77.0.2, 10.77.0.3; trying 10.77.0.3.") == 1,
          "the rebuild did not go on to the name's second address once, naming both");
  note_failure_context(c, log);
  return c.report;
}

// One row of the rebuild's identity matrix, end to end: how Attic was
// chosen (its multicast DNS responder, or only the port scan), how its GET
// /info answers, what answers at its old address once it dropped the session,
// and where a Stop comes. The cells of the whole product are judged on the
// real decisions in rebuild_identity_matrix_test.cpp; these rows are where
// the waits, the network and the lines are.
// BackAmongHits: Attic refuses for 10 s and is back at its old address,
// while the scan also hits Kitchen and three hosts that accept port 7000 and
// say nothing. OtherDeviceWithoutId: another device whose GET /info names none
// takes Attic's address, where nothing advertises Attic any more.
enum class AtOld { Nothing, SameDevice, OtherDevice, OtherDeviceWithoutId, BackAmongHits };
enum class StopAt { End, LookUp, Pause, GetInfo, Pairing };
struct MatrixRow {
  const char* name;
  bool mdns;
  std::vector<std::string> attic_knobs;  // how Attic's GET /info answers
  std::string attic_info_id;             // the deviceID its GET /info gives, "" none
  AtOld at_old;
  StopAt stop;
};

std::string info_json(const std::string& device_id) {
  return std::string("{") + (device_id.empty() ? "" : "\"deviceID\": \"" + device_id + "\", ") +
         "\"model\": \"EmulatedReceiver1,1\", \"features\": 496155702036992, \"sourceVersion\": \"366.0\"}";
}

const MatrixRow kMatrixRows[] = {
    {"mdns-info-none-other-device", true, {}, "", AtOld::OtherDevice, StopAt::End},
    {"mdns-info-failure-once-other-device", true, {"--fault", "info_status_404_once"}, "AA:BB:CC:00:00:02",
     AtOld::OtherDevice, StopAt::End},
    {"mdns-info-malformed-same-device", true, {"--device-id", "AA:BB:CC:00:00:02"}, "AA:BB:CC:00:00",
     AtOld::SameDevice, StopAt::End},
    {"scan-info-id-stop-in-look-up", false, {}, "AA:BB:CC:00:00:02", AtOld::Nothing, StopAt::LookUp},
    {"mdns-info-id-stop-in-pause", true, {}, "AA:BB:CC:00:00:02", AtOld::Nothing, StopAt::Pause},
    {"mdns-info-id-stop-in-get-info", true, {"--plain-late", "info=4"}, "AA:BB:CC:00:00:02", AtOld::SameDevice,
     StopAt::GetInfo},
    {"mdns-info-id-stop-in-pairing", true, {"--plain-late", "pair_setup=4"}, "AA:BB:CC:00:00:02",
     AtOld::SameDevice, StopAt::Pairing},
    {"scan-info-id-back-among-hits", false, {}, "AA:BB:CC:00:00:02", AtOld::BackAmongHits, StopAt::End},
    {"mdns-info-id-other-device-without-id", true, {}, "AA:BB:CC:00:00:02", AtOld::OtherDeviceWithoutId, StopAt::End},
};

// Connections the emulators accepted and requests they read.
size_t requests_seen(const std::vector<const ReceiverEmulator*>& emulators) {
  size_t n = 0;
  for (const ReceiverEmulator* e : emulators) {
    n += e->events({"\"event\": \"request\""}).size() + e->events({"\"event\": \"connected\""}).size();
  }
  return n;
}

std::string matrix_row_run(const MatrixRow& row) {
  ChildChecks c;
  const DiscoveryLink link = link_without_mdns_checked(c);
  if (!c.report.empty()) return c.report;
  const std::string holder = std::to_string(link.peer->pid());
  const std::vector<std::string> far = far_side(link);
  std::vector<std::string> attic_argv = {"--host", "10.77.0.3", "--port", "7000", "--info-json",
                                         info_json(row.attic_info_id), "--drop-after-rtp", "500"};
  if (row.at_old != AtOld::SameDevice) {
    attic_argv.insert(attic_argv.end(), {"--outage", row.at_old == AtOld::BackAmongHits ? "refuse=10" : "refuse=inf"});
  }
  attic_argv.insert(attic_argv.end(), row.attic_knobs.begin(), row.attic_knobs.end());
  std::optional<ReceiverEmulator> attic(std::in_place, attic_argv, far);
  c.check(attic->port() == 7000, "Attic started on port 7000");
  std::unique_ptr<PeerProcess> responder;
  if (row.mdns) start_responder(responder, c, holder, "Attic=10.77.0.3");
  if (!c.report.empty()) return c.report;

  const duv_test::TempDirLogCapture log;
  playback_test::clear_window_console();
  playback_test::write_play_settings(SourceKind::TestTone);
  playback_test::WorkerRunner worker("", 1950);
  c.check(playback_test::wait_rtp_count(*attic, 100, 40s) >= 100,
          "the Play did not stream to Attic; " + duv_test::host_load_text());
  // Kitchen, another device that names itself by GET /info only, comes up at .2: a hit of every later scan.
  const ReceiverEmulator kitchen(receiver_at("10.77.0.2", "7000", "AA:BB:CC:00:00:01"), far);
  c.check(kitchen.port() == 7000, "Kitchen started on port 7000");
  std::optional<PeerProcess> mute;
  if (row.at_old == AtOld::BackAmongHits) {
    mute.emplace(std::vector<std::string>{"nsenter", "-t", holder, "-n", "--", DUV_PYTHON,
                                          peer_script("tcp7000_listeners.py"), "10.77.0.4", "10.77.0.5", "10.77.0.6"});
    mute->write_line("go");
    c.check(mute->wait_for_line("ready", 20000ms), "the mute hosts never said ready: " + mute->output());
  }
  if (row.at_old != AtOld::SameDevice && responder) responder->stop();
  c.check(duv_test::wait_until([&] { return !attic->events({"\"event\": \"dropped_after_rtp\""}).empty(); }, 40s),
          "Attic never dropped the session; " + duv_test::host_load_text());
  std::optional<ReceiverEmulator> other;
  if (row.at_old == AtOld::OtherDevice || row.at_old == AtOld::OtherDeviceWithoutId) {
    attic.reset();
    other.emplace(receiver_at("10.77.0.3", "7000", row.at_old == AtOld::OtherDevice ? "AA:BB:CC:00:00:03" : ""), far);
    c.check(other->port() == 7000, "the other device started at Attic's address");
  }
  std::vector<const ReceiverEmulator*> emulators = {&kitchen};
  if (attic) emulators.push_back(&*attic);
  if (other) emulators.push_back(&*other);

  if (row.stop == StopAt::LookUp || row.stop == StopAt::Pause) {
    const std::string cue = row.stop == StopAt::LookUp ? "CONNECT_RETRY_REFRESH_BEGIN: attempt=2"
                                                       : "NET_RECOVERY_RECEIVER_UNREACHABLE: attempt=1 ";
    c.check(duv_test::wait_until([&] { return count_of(log, cue) > 0; }, 40s),
            "the rebuild never reached \"" + cue + "\"; " + duv_test::host_load_text());
    // Into the look-up's port scan, once it has had its hit at Kitchen.
    if (row.stop == StopAt::LookUp) {
      const size_t probes = kitchen.events({"\"event\": \"connected\""}).size();
      c.check(duv_test::wait_until([&] { return kitchen.events({"\"event\": \"connected\""}).size() > probes; }, 20s),
              "the look-up's port scan never reached Kitchen; " + duv_test::host_load_text());
    }
  } else if (row.stop == StopAt::GetInfo || row.stop == StopAt::Pairing) {
    // The rebuild's first attempt asks Attic, back at once, and waits for its late answer: the Play
    // asked GET /info once and pair-setup twice (M1, M3).
    const bool info = row.stop == StopAt::GetInfo;
    const std::string uri = info ? "\"uri\": \"/info\"" : "\"uri\": \"/pair-setup\"";
    c.check(duv_test::wait_until([&] { return attic->events({uri}).size() == (info ? 2u : 3u); }, 40s),
            "the rebuild never asked Attic; " + duv_test::host_load_text());
    std::this_thread::sleep_for(500ms);
  } else if (row.at_old == AtOld::BackAmongHits) {
    // The look-up after Attic is back tries its old address first: the audio is back at that attempt.
    c.check(duv_test::wait_until([&] { return !attic->events({"\"event\": \"outage_end\""}).empty(); }, 40s),
            "Attic's outage never ended; " + duv_test::host_load_text());
    const size_t failed = count_of(log, "NET_RECOVERY_RECEIVER_UNREACHABLE:");
    c.check(duv_test::wait_until(
                [&] { return count_of(log, "Reconnected to the receiver at 10.77.0.3:7000; the audio plays again.") == 1; },
                60s),
            "the audio did not come back at Attic's address; " + duv_test::host_load_text());
    const size_t after = count_of(log, "NET_RECOVERY_RECEIVER_UNREACHABLE:") - failed;
    c.check(after <= 1, std::to_string(after) + " attempts failed after Attic was back at its old address");
    c.note("[ measured ] attempts failed after Attic was back: " + std::to_string(after));
  } else if (row.at_old == AtOld::SameDevice) {
    // The attempt at the old address cannot tell who answers; the next one's look-up hears Attic there.
    c.check(duv_test::wait_until(
                [&] { return count_of(log, "Reconnected to the receiver at 10.77.0.3:7000; the audio plays again.") == 1; },
                40s),
            "the audio did not come back at Attic's address; " + duv_test::host_load_text());
    c.check(attic->events({"\"event\": \"record\""}).size() == 2, "not one RECORD where Attic is back");
    c.check(count_of(log, "The receiver is not back yet") == 0, "a line said another device answers");
  } else if (row.at_old == AtOld::OtherDeviceWithoutId) {
    // It cannot say it is Attic, and no look-up hears Attic there: it is left before pairing, and no
    // line says another device answers there, for none said so.
    c.check(duv_test::wait_until([&] { return count_of(log, "verdict=unconfirmed endpoint=10.77.0.3:7000") >= 2; }, 40s),
            "the rebuild did not leave the other device unpaired twice; " + duv_test::host_load_text());
    c.check(count_of(log, "another device answers at 10.77.0.3") == 0, "a line said another device answers");
  } else {
    c.check(duv_test::wait_until(
                [&] { return count_of(log, "The receiver is not back yet: another device answers at 10.77.0.3:7000.") >= 2; },
                40s),
            "the rebuild did not meet the other device twice; " + duv_test::host_load_text());
  }
  if (row.stop == StopAt::End && (row.at_old == AtOld::OtherDevice || row.at_old == AtOld::OtherDeviceWithoutId)) {
    // The attempt that said so goes on to the look-up's other hits: the Stop comes in the pause after
    // an attempt, so that what the attempt began before it is not counted as after it.
    const size_t ended = count_of(log, "NET_RECOVERY_RECEIVER_UNREACHABLE:");
    c.check(duv_test::wait_until([&] { return count_of(log, "NET_RECOVERY_RECEIVER_UNREACHABLE:") > ended; }, 40s),
            "the attempt never ended; " + duv_test::host_load_text());
  }
  const size_t requests = requests_seen(emulators);
  const size_t console = playback_test::window_console_texts().size();
  request_stop(StopSource::UserButton, "test_user_stop");
  c.check(worker.finish(20s), "the worker did not end after the Stop");
  // A Stop during the rebuild's waits: nothing is tried or said after it. (A
  // Stop of the stream that came back ends it with its TEARDOWN and report.)
  const bool streaming = row.at_old == AtOld::SameDevice || row.at_old == AtOld::BackAmongHits;
  if (row.stop != StopAt::End || !streaming) {
    c.check(requests_seen(emulators) == requests, "a connection or request after the Stop");
    const std::vector<std::string> texts = playback_test::window_console_texts();
    for (size_t i = console; i < texts.size(); ++i) c.check(false, "console line after the Stop: " + texts[i]);
  }
  if (other) {
    c.check(!played_to(*other), "the other device at Attic's address was paired with or played to");
    c.check(count_of(log, "Reconnected to ") == 0, "the console said the audio is back");
  }
  c.check(!played_to(kitchen), "Kitchen was paired with or played to");
  c.check(log.lines_with("Playback failed:").empty(), "a failure line");
  c.note("[ measured ] " + std::string(row.name) + ": " + std::to_string(count_of(log, "NET_RECOVERY_RECEIVER_UNREACHABLE:")) +
         " failed attempts, " + std::to_string(count_of(log, "RECEIVER_IDENTITY_CHECK:")) + " connects left before pairing");
  note_failure_context(c, log);
  return c.report;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  std::string report;
  if (which == "scanned") {
    report = scanned_run();
  } else if (which == "typed-name") {
    report = typed_name_run();
  } else if (which == "typed-name-second-address") {
    report = typed_name_two_addresses_run(true);
  } else if (which == "typed-name-stays-where-it-paired") {
    report = typed_name_two_addresses_run(false);
  } else if (which == "scanned-without-mdns") {
    report = scanned_without_mdns_run();
  } else if (which == "refused-scan-hit") {
    report = refused_scan_hit_run();
  } else if (which == "mute-scan-hit") {
    report = mute_scan_hit_run();
  } else if (which == "matrix") {
    const std::string name = argc > 2 ? argv[2] : "";
    report = "FAIL: unknown matrix row \"" + name + "\"\n";
    for (const MatrixRow& row : kMatrixRows) {
      if (name == row.name) report = matrix_row_run(row);
    }
  } else {
    report = "FAIL: unknown case \"" + which + "\"\n";
  }
  std::cout << report << std::flush;
  return report.find("FAIL: ") == std::string::npos ? 0 : 1;
}
