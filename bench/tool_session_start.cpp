// From connect_with_pin to the first RTP datagram of the stream on loopback
// against the Python receiver emulator: connect, GET /info, pair-setup, SETUP1
// with the event channel, SETUP2, RECORD, the first time-sync packet, the RTP
// start gate, the stream handle it binds, and a live 1 kHz tone pushed block by
// block (one 352-frame block per 8 ms, as a live source would) through the
// encoder until the first audio packet is on the wire. The arrival times are
// the emulator's kernel stamps on the same monotonic clock. Prints, for each
// of 10 runs and as medians: wall time to the first time-sync and to the first
// RTP datagram, and this process's CPU time up to the first RTP datagram sent;
// apart from them the emulator's own SRP work (its process time in M2 and M3).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../tests/control/receiver_emulator_process.h"
#include "pipeline/pcm_queues.h"
#include "session/connect_pair.h"
#include "session/rtp_start_gate.h"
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

// The index-th 352-frame stereo block of a 1 kHz tone.
PcmBlock tone_block(uint64_t index) {
  constexpr uint64_t kFrames = 352;
  PcmBlock block(kFrames * 2);
  for (uint64_t i = 0; i < kFrames; ++i) {
    const double phase = 2.0 * M_PI * 1000.0 * static_cast<double>(index * kFrames + i) / 44100.0;
    block[2 * i] = block[2 * i + 1] = static_cast<int16_t>(8000.0 * std::sin(phase));
  }
  return block;
}

uint64_t packets_sent(StreamHandle& handle) {
  std::lock_guard<std::mutex> lock(handle.mutex);
  return handle.packets_sent;
}

// Pushes live tone blocks until the handle has sent its first packet; the
// number of blocks pushed, 0 when none went out within two seconds.
uint64_t push_until_first_packet(StreamHandle& handle) {
  const auto period = std::chrono::microseconds(7982);  // 352 frames at 44.1 kHz
  auto next_block = std::chrono::steady_clock::now();
  for (uint64_t index = 0; index < 250; ++index) {
    PcmBlock block = tone_block(index);
    if (!push_pcm_or_return(handle, block)) return 0;
    next_block += period;
    while (std::chrono::steady_clock::now() < next_block) {
      if (packets_sent(handle) > 0) return index + 1;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  return 0;
}

// The emulator's arrival stamp of the first event of a kind recorded after `before` of them.
double first_arrival_ms(const ReceiverEmulator& emulator, const std::vector<std::string>& kind, size_t before) {
  const std::vector<std::string> events = emulator.wait_events(kind, before + 1);
  return events.size() > before ? number_field(events[before], "arrival_ns") / 1e6 : 0.0;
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
  const std::vector<std::string> sync_kind = {"\"event\": \"control_datagram\"", "\"pt\": 84"};
  const std::vector<std::string> rtp_kind = {"\"event\": \"rtp\""};
  std::vector<double> sync_wall, rtp_wall, cpu, srp, connect_wall;
  for (int run = 0; run < 10; ++run) {
    ControlSession session;
    StreamHandle handle;
    std::string lines;
    arm_session_serializer(session, lines);
    const size_t srp_lines_before = emulator.events({"srp_ms"}).size();
    const size_t syncs_before = emulator.events(sync_kind).size();
    const size_t rtp_before = emulator.events(rtp_kind).size();
    const double wall_start = now_ms(CLOCK_MONOTONIC);
    const double cpu_start = now_ms(CLOCK_PROCESS_CPUTIME_ID);
    const bool paired = connect_with_pin(session, receiver, "", lines, false);
    connect_wall.push_back(now_ms(CLOCK_MONOTONIC) - wall_start);
    const SetupRecordResult result = setup_record_current_session(session, receiver, {}, lines);
    const bool ready = paired && is_setup_record_proof_complete(result) && snapshot_transport_chain_proof(session).m4;
    if (ready) start_streaming_live_owned(session, result, lines, handle);
    const uint64_t blocks = ready && handle.sender_enabled ? push_until_first_packet(handle) : 0;
    cpu.push_back(now_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu_start);
    if (blocks == 0) {
      std::fprintf(stderr, "run %d failed:\n%s", run, lines.c_str());
      return 1;
    }
    sync_wall.push_back(first_arrival_ms(emulator, sync_kind, syncs_before) - wall_start);
    rtp_wall.push_back(first_arrival_ms(emulator, rtp_kind, rtp_before) - wall_start);
    const std::vector<std::string> srp_lines = emulator.wait_events({"srp_ms"}, srp_lines_before + 2);
    double emulator_srp = 0.0;
    for (size_t i = srp_lines_before; i < srp_lines.size(); ++i) emulator_srp += number_field(srp_lines[i], "srp_ms");
    srp.push_back(emulator_srp);
    std::printf("run %d: connect and pair %.2f ms, first time-sync %.2f ms, first RTP %.2f ms wall (%llu blocks "
                "pushed); own CPU to first RTP %.2f ms; emulator SRP %.2f ms\n",
                run, connect_wall.back(), sync_wall.back(), rtp_wall.back(), static_cast<unsigned long long>(blocks),
                cpu.back(), srp.back());
    std::string down;
    (void)teardown_and_disconnect(session, down);
  }
  std::printf("connect_with_pin to first RTP datagram, median of 10: wall %.2f ms (first time-sync at %.2f ms, "
              "connect and pair %.2f ms), own CPU %.2f ms; emulator SRP (its process time) %.2f ms\n",
              median(rtp_wall), median(sync_wall), median(connect_wall), median(cpu), median(srp));
  return 0;
}
