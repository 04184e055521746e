// Encoders with their own states, and reference decodes, running on several
// threads at once (as the audio worker and the oracle worker do).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "alac/alac352_cookie.h"
#include "alac/alac352_encoder.h"
#include "alac/alac352_escape.h"
#include "alac/alac352_hybrid.h"
#include "alac/alac352_rice.h"
#include "alac/alac352_verify.h"
#include "alac/alac_reference_decode.h"
#include "support/alac_signal_corpus.h"

namespace {

// Four threads, each with its own state, run check on every whole block of
// its own signal; returns how many blocks failed.
template <class Check>
int failures_on_four_threads(const std::vector<alac_corpus::Signal>& signals, Check check) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const auto& pcm = signals[3 + t].pcm;
      Alac352EncoderState state;
      for (size_t at = 0; at + 352 <= pcm.size() / 2; at += 352) {
        if (!check(state, pcm.data() + 2 * at)) failures.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return failures.load();
}

TEST(Alac352Concurrency, IndependentStatesAndDecodersOnFourThreads) {
  uint8_t cookie[24];
  (void)write_alac352_cookie(cookie);
  const auto signals = alac_corpus::synthetic_signals(352 * 20);
  const int failures = failures_on_four_threads(signals, [&](Alac352EncoderState& state, const int16_t* block) {
    uint8_t packet[1412];
    const Alac352EncodeResult r = encode_ag0_packet(state, block, 352, packet, sizeof packet);
    return r.encode_ok && verify_ag0_packet(&state, packet, r.packet_bytes, block, 352).ok &&
           reference_decode_matches(cookie, sizeof cookie, packet, r.packet_bytes, block, 352);
  });
  EXPECT_EQ(failures, 0);
}

// The Rice battery's verdict cannot change within a process: every encode
// entry point reports it, on any thread, while the battery runs at most once.
TEST(Alac352Concurrency, RiceBatteryRunsOncePerProcessForEveryEntryPoint) {
  const uint64_t runs_before = rice_selftest_runs();
  const auto signals = alac_corpus::synthetic_signals(352 * 10);
  const int not_reported = failures_on_four_threads(signals, [](Alac352EncoderState& state, const int16_t* block) {
    uint8_t packet[1412];
    const Alac352HybridPolicy policy{1, 1, 1, 0, 0};
    return encode_ag0_packet(state, block, 352, packet, sizeof packet).rice_selftest_ok &&
           write_escape_packet(nullptr, nullptr, block, 352, packet, sizeof packet).rice_selftest_ok &&
           encode_hybrid_packet(state, nullptr, block, 352, packet, sizeof packet, policy).rice_selftest_ok;
  });
  EXPECT_EQ(not_reported, 0);
  EXPECT_LE(rice_selftest_runs() - runs_before, 1u);
}

}  // namespace
