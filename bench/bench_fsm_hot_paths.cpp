// The per-datagram and per-packet calls on the audio path: the shadow's UDP
// send note (once per RTP datagram), the governor's decision (once a second,
// for scale) and the ledger's source and bridge stamps (once per packet).
#include <benchmark/benchmark.h>

#include "pipeline/frame_forensic.h"
#include "fsm/buffer_governor.h"
#include "fsm/network_shadow.h"

static void BM_ShadowUdpSendNote(benchmark::State& state) {
  begin_network_shadow_session(1);
  uint64_t i = 0;
  for (auto _ : state) {
    ++i;
    note_shadow_udp_send((i & 63) != 0, 10035, i & 4095);
  }
}
BENCHMARK(BM_ShadowUdpSendNote);

static void BM_GovernorDecision(benchmark::State& state) {
  RuntimeBufferGovernorMachine machine;
  reset_buffer_governor(machine, 1, "bench");
  BufferGovernorInput input;
  input.source = SourceKind::WasapiLoopback;
  input.graph_running_like = true;
  std::string log;
  uint64_t i = 0;
  for (auto _ : state) {
    input.estimated_live_backlog_frames = 3000 + (++i % 9000);
    benchmark::DoNotOptimize(decide_buffer_governor(machine, input, log));
    log.clear();
  }
}
BENCHMARK(BM_GovernorDecision);

static void BM_ForensicPacketStampAndBridge(benchmark::State& state) {
  FrameForensicRecorder recorder;
  arm_frame_forensics(recorder, "bench", UINT64_MAX, UINT64_MAX, false);
  const ClockStamp stamp = capture_clock_stamp();
  uint64_t packet = 0;
  for (auto _ : state) {
    stamp_forensic_source_frames(recorder, packet * 352, 352, 352, packet + 1, stamp, stamp);
    benchmark::DoNotOptimize(stamp_forensic_bridge_block(recorder, 352, ++packet, stamp, std::nullopt));
  }
  state.SetItemsProcessed(static_cast<int64_t>(packet));
}
BENCHMARK(BM_ForensicPacketStampAndBridge);
