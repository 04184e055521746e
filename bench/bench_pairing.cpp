// Pairing cost: the SRP-6a client computation alone, and a whole transient
// pair-setup (TCP connect, M1..M4, key install) against the Python receiver
// emulator on loopback. The second figure includes the emulator's own SRP
// server work in Python.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <memory>

#include "support/receiver_emulator_process.h"
#include "control/pair_setup.h"
#include "control/rtsp_connect.h"
#include "control/srp_client.h"

namespace {

void BM_ComputeSrpClientProof(benchmark::State& state) {
  std::vector<uint8_t> salt(16);
  std::vector<uint8_t> server_key(384);
  (void)RAND_bytes(salt.data(), static_cast<int>(salt.size()));
  (void)RAND_bytes(server_key.data(), static_cast<int>(server_key.size()));
  server_key[0] &= 0x7F;  // below N
  for (auto _ : state) {
    std::string error;
    SrpClientProof proof = compute_srp_client_proof("2963", salt, server_key, error);
    if (!proof.ok) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(proof);
  }
}
BENCHMARK(BM_ComputeSrpClientProof)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PairSetupAgainstEmulator(benchmark::State& state) {
  static ReceiverEmulator emulator;
  const auto endpoint = make_endpoint("127.0.0.1", emulator.port(), "");
  if (!endpoint) {
    state.SkipWithError("emulator did not start");
    return;
  }
  for (auto _ : state) {
    HkpClient client;
    std::string transcript;
    if (!connect_rtsp_socket(client, *endpoint, transcript) || !run_transient_pair_setup(client, "", transcript))
      state.SkipWithError(client.bootstrap.last_error.c_str());
  }
}
BENCHMARK(BM_PairSetupAgainstEmulator)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
