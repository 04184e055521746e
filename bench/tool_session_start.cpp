// From connect_with_pin to the first datagram of the stream on loopback against
// the Python receiver emulator: connect, GET /info, pair-setup, SETUP1 with the
// event channel, SETUP2, RECORD and the first time-sync packet. Prints the
// median of 10 runs of wall time and of this process's CPU time, and apart
// from them the emulator's own SRP work (its process time in M2 and M3).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/control/receiver_emulator_process.h"
#include "session/connect_pair.h"
#include "session/session_serializer.h"
#include "session/setup_record.h"
#include "session/teardown.h"

namespace {

double now_ms(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

double number_field(const std::string& line, const std::string& key) {
  const std::string marker = "\"" + key + "\": ";
  const size_t at = line.find(marker);
  return at == std::string::npos ? 0.0 : std::stod(line.substr(at + marker.size()));
}

}  // namespace

int main() {
  ReceiverEmulator emulator;
  if (emulator.port() == 0) {
    std::fprintf(stderr, "emulator did not start\n");
    return 1;
  }
  ReceiverRecord receiver;
  receiver.device_id = "AA:BB:CC:DD:EE:01";
  receiver.raop_port = emulator.port();
  receiver.addrs = {"127.0.0.1"};
  std::vector<double> wall, cpu, srp, connect_wall;
  for (int run = 0; run < 10; ++run) {
    ControlSession session;
    std::string lines;
    arm_session_serializer(session, lines);
    const size_t srp_lines_before = emulator.events({"srp_ms"}).size();
    const double wall_start = now_ms(CLOCK_MONOTONIC);
    const double cpu_start = now_ms(CLOCK_PROCESS_CPUTIME_ID);
    const bool paired = connect_with_pin(session, receiver, "", lines, false);
    connect_wall.push_back(now_ms(CLOCK_MONOTONIC) - wall_start);
    const bool ok = paired &&
                    is_setup_record_proof_complete(setup_record_current_session(session, receiver, {}, lines)) &&
                    snapshot_transport_chain_proof(session).m4;
    wall.push_back(now_ms(CLOCK_MONOTONIC) - wall_start);
    cpu.push_back(now_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu_start);
    if (!ok) {
      std::fprintf(stderr, "run %d failed:\n%s", run, lines.c_str());
      return 1;
    }
    const std::vector<std::string> srp_lines = emulator.wait_events({"srp_ms"}, srp_lines_before + 2);
    double emulator_srp = 0.0;
    for (size_t i = srp_lines_before; i < srp_lines.size(); ++i) emulator_srp += number_field(srp_lines[i], "srp_ms");
    srp.push_back(emulator_srp);
    std::string down;
    (void)teardown_and_disconnect(session, down);
  }
  std::printf("connect_with_pin to first time-sync datagram, median of 10: wall %.2f ms (of which connect and "
              "pair %.2f ms), own CPU %.2f ms; emulator SRP (its process time) %.2f ms\n",
              median(wall), median(connect_wall), median(cpu), median(srp));
  return 0;
}
