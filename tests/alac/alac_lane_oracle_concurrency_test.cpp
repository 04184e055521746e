// The oracle runtime's worker thread and the hybrid lane that reads its gates
// without a lock (these run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "alac352_judge.h"
#include "alac/alac_lane_encoder.h"
#include "alac/alac_lane_packets.h"
#include "alac/apple_oracle_runtime.h"
#include "support/lane_codec_fakes.h"
#include "lane_test_signals.h"

namespace {

using namespace std::chrono_literals;

// Releases held oracle workers however the test ends; made after the object
// that joins them, so it ends first.
struct WorkerRelease {
  // Also covers a test that returns early from a failed ASSERT. After an explicit release it
  // merely sets the same flag again.
  ~WorkerRelease() { release(); }
  void release() const { lane_fakes::g_worker_released = true; }
};

// Blocks of a compressible signal, one vector per 352-frame block.
std::vector<std::vector<int16_t>> sine_blocks(size_t count) {
  const auto sine = lane_signals::sine(352 * static_cast<uint32_t>(count));
  std::vector<std::vector<int16_t>> blocks;
  // Block b covers the samples from b x 704 up to (b + 1) x 704, so block 1 starts at sample 704.
  // Each block is a copy that a test can mark without touching its neighbours.
  for (size_t b = 0; b < count; ++b) blocks.emplace_back(sine.begin() + b * 704, sine.begin() + (b + 1) * 704);
  return blocks;
}

// Waits until the worker has compared what was submitted, and returns false after 20 seconds. The
// submitting thread is the one that waits, so the target stays still. Callers read the gates right
// afterwards, which relies on the worker publishing its results before it raises the compared
// count.
bool caught_up(const AppleOracleRuntime& rt) {
  return duv_test::wait_until([&] { return rt.compared.load() == rt.submitted.load(); }, 20s);
}

TEST(AppleOracleConcurrency, GateOpensAfterConsecutiveIdenticalPacketsAndClosesOnAMismatch) {
  auto rt = create_apple_oracle_runtime(lane_fakes::with_encode(lane_fakes::divergent_encode));
  ASSERT_NE(rt, nullptr);
  auto blocks = sine_blocks(25);
  blocks[8][0] = lane_fakes::kDivergenceMarker;  // the 9th job differs
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i + 1);
    // One job is submitted and awaited at a time, so the values read below belong to this job and
    // not to a later one. Packet indexes start at 1.
    ASSERT_TRUE(submit_oracle_job(rt.get(), i + 1, blocks[i].data()));
    ASSERT_TRUE(caught_up(*rt));
    const size_t job = i + 1;
    // Eight identical packets in a row open the gate at job 8. Job 9 differs, closes it and
    // restarts the count, so jobs 10 to 17 are the next eight and it opens again at 17.
    const bool open = job >= 8 && (job < 9 || job >= 9 + 8);
    EXPECT_EQ(rt->gate_bitexact_passed.load(), open);
    EXPECT_EQ(rt->last_payload_bitexact.load(), job != 9);
    // The differing packet still decodes to the right samples. Just the byte comparison fails,
    // which is why the reference gate below stays open at job 9 while the bit-exact gate closes.
    EXPECT_TRUE(rt->last_apple_pcm_exact.load());
    EXPECT_TRUE(rt->last_qoown_pcm_exact.load());
    EXPECT_EQ(rt->apple_reference_gate_passed.load(), job >= 8);
  }
  // 24 of the 25 jobs match byte for byte; job 9 is the exception, though its decoded audio counts
  // as exact.
  EXPECT_EQ(rt->payload_bitexact_passes.load(), 24u);
  EXPECT_EQ(rt->apple_pcm_exact_passes.load(), 25u);
}

TEST(AppleOracleConcurrency, SettingsAreReadOnceWithAutomaticBase) {
  struct Case {
    const char* value;
    uint64_t expected;
  };
  // Numbers are read with the base taken from their prefix: 0x10 is 16 and 010 is octal 8. Reading
  // stops at the first character that does not fit, so 12abc gives 12. Text without a number, and
  // 0 itself, give the default of 8, while -1 wraps to the largest 64-bit value.
  const Case cases[] = {{nullptr, 8}, {"", 8}, {"0", 8}, {"abc", 8}, {"0x10", 16},
                        {"3", 3},     {"010", 8}, {"12abc", 12}, {"-1", 0xFFFFFFFFFFFFFFFFull}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    duv_test::ScopedEnv env("QOALAC352_APPLE_ORACLE_CONSECUTIVE_PASS", c.value);
    EXPECT_EQ(read_apple_oracle_settings().consecutive_required, c.expected);
  }
  const AppleOracleSettings defaults = read_apple_oracle_settings();
  EXPECT_EQ(defaults.sample_every, 1u);
  EXPECT_EQ(defaults.queue_capacity, 32u);
  EXPECT_EQ(defaults.dump_bytes_per_line, 64u);
  EXPECT_FALSE(defaults.log_all_passes);
  // Must be set before the runtime is created, because the settings are read at that point. Three
  // matching jobs then open the gate that would otherwise need eight.
  duv_test::ScopedEnv three("QOALAC352_APPLE_ORACLE_CONSECUTIVE_PASS", "3");
  auto rt = create_apple_oracle_runtime();
  const auto blocks = sine_blocks(3);
  // No wait between the jobs is needed here: three fit well within the default queue of 32.
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(submit_oracle_job(rt.get(), i + 1, blocks[i].data()));
  ASSERT_TRUE(caught_up(*rt));
  EXPECT_TRUE(rt->gate_bitexact_passed.load());
}

TEST(AppleOracleConcurrency, SamplingQueuesOnlyEveryNthIndex) {
  const auto blocks = sine_blocks(1);
  for (const char* every : {"4", "1"}) {
    SCOPED_TRACE(every);
    duv_test::ScopedEnv env("QOALAC352_APPLE_ORACLE_SAMPLE_EVERY", every);
    auto rt = create_apple_oracle_runtime();
    std::vector<uint64_t> queued;
    // An index is queued when it divides evenly by the setting, so 4 picks 4, 8 and 12. Twelve
    // jobs cannot fill the default queue of 32, so a refusal here comes from sampling alone.
    for (uint64_t index = 1; index <= 12; ++index) {
      if (submit_oracle_job(rt.get(), index, blocks[0].data())) queued.push_back(index);
    }
    if (every[0] == '4') {
      EXPECT_EQ(queued, (std::vector<uint64_t>{4, 8, 12}));
    } else {
      EXPECT_EQ(queued.size(), 12u);
    }
    EXPECT_EQ(rt->submitted.load(), queued.size());
    // Indexes left out by sampling are not drops; that counter is for jobs the queue had no room
    // for.
    EXPECT_EQ(rt->dropped.load(), 0u);
  }
}

TEST(AppleOracleConcurrency, FullQueueDropsAndCountsWithoutWaiting) {
  duv_test::ScopedEnv env("QOALAC352_APPLE_ORACLE_QUEUE", "1");
  // The hold is set before the runtime is created, so its worker meets it from the start and
  // cannot empty the queue during the test.
  lane_fakes::hold_workers();
  auto rt = create_apple_oracle_runtime(lane_fakes::held_and_counted());
  const WorkerRelease held;
  const auto blocks = sine_blocks(1);
  // The first job fills the queue of one. The second is refused at once and counted, because the
  // audio thread that submits must not wait for the worker.
  EXPECT_TRUE(submit_oracle_job(rt.get(), 1, blocks[0].data()));
  EXPECT_FALSE(submit_oracle_job(rt.get(), 2, blocks[0].data()));
  EXPECT_EQ(rt->dropped.load(), 1u);
  EXPECT_EQ(rt->submitted.load(), 1u);
  // A job without samples and a missing runtime are both refused with false instead of being
  // dereferenced.
  EXPECT_FALSE(submit_oracle_job(rt.get(), 3, nullptr));
  EXPECT_FALSE(submit_oracle_job(nullptr, 3, blocks[0].data()));
}

// A queue setting of -1 reads as the largest number: without a bound a slow
// worker would let the waiting blocks grow without end.
TEST(AppleOracleConcurrency, TheQueueStaysBoundedWhateverItsSetting) {
  struct Case {
    const char* value;
    uint64_t expected;
  };
  // Up to 4096 the setting is used as given; 4097 and the wrapped value of -1 are both cut to
  // 4096.
  const Case cases[] = {{nullptr, 32}, {"64", 64}, {"4096", 4096}, {"4097", 4096}, {"-1", 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    duv_test::ScopedEnv env("QOALAC352_APPLE_ORACLE_QUEUE", c.value);
    EXPECT_EQ(read_apple_oracle_settings().queue_capacity, c.expected);
  }
  duv_test::ScopedEnv env("QOALAC352_APPLE_ORACLE_QUEUE", "-1");
  lane_fakes::hold_workers();
  auto rt = create_apple_oracle_runtime(lane_fakes::held_and_counted());
  const WorkerRelease held;
  const auto blocks = sine_blocks(1);
  // The worker may have taken the first job before it stalled.
  uint64_t queued = 0;
  while (queued <= kOracleQueueMaxJobs + 1 && submit_oracle_job(rt.get(), queued + 1, blocks[0].data())) ++queued;
  // The loop ends at the first refusal, which is the single drop counted below. Without a bound it
  // would end by its own limit, with two jobs more than kOracleQueueMaxJobs, and fail the upper
  // check.
  EXPECT_GE(queued, kOracleQueueMaxJobs);
  EXPECT_LE(queued, kOracleQueueMaxJobs + 1);
  EXPECT_EQ(rt->dropped.load(), 1u);
}

TEST(AppleOracleConcurrency, StopFinishesEveryQueuedJobThenJoins) {
  lane_fakes::hold_workers();
  auto rt = create_apple_oracle_runtime(lane_fakes::held_and_counted());
  const WorkerRelease held;
  const auto blocks = sine_blocks(5);
  for (size_t i = 0; i < blocks.size(); ++i) ASSERT_TRUE(submit_oracle_job(rt.get(), i + 1, blocks[i].data()));
  // Stopping blocks until the worker has ended, and the worker is still held, so it has to run on
  // a second thread while this one does the releasing.
  std::thread stopper([&] { (void)stop_apple_oracle_runtime(*rt); });
  // Makes sure the stop request comes before the release; otherwise the jobs might be finished
  // before the stop and prove nothing. It is an EXPECT because leaving the test here would destroy
  // a thread that has not been joined, which ends the program.
  EXPECT_TRUE(duv_test::wait_until(
      [&] {
        // stop_requested is read under the queue's mutex, the lock it shares with the worker and
        // the stopping thread.
        const std::lock_guard lock(rt->queue_mutex);
        return rt->stop_requested;
      },
      20s));
  // Has to come before the join: the stopper waits for the worker, and the worker waits for this
  // flag.
  held.release();
  stopper.join();
  EXPECT_EQ(rt->compared.load(), 5u);
  EXPECT_EQ(rt->submitted.load(), 5u);
  // Five encodes show that a stop lets the waiting jobs run to the end instead of discarding them.
  EXPECT_EQ(lane_fakes::g_worker_encodes.load(), 5);
  EXPECT_FALSE(rt->worker.joinable());
}

TEST(AppleOracleConcurrency, ReferenceSetUpFailureKeepsGatesClosedAndFillsTheQueue) {
  auto rt = create_apple_oracle_runtime(lane_fakes::with_init(lane_fakes::init_out_of_memory));
  const auto blocks = sine_blocks(1);
  int queued = 0;
  // Each accepted job adds one. The worker has no reference encoder and takes nothing from the
  // queue, so of 40 jobs the first 32 fit and the other 8 are dropped.
  for (uint64_t index = 1; index <= 40; ++index) queued += submit_oracle_job(rt.get(), index, blocks[0].data());
  EXPECT_EQ(queued, 32);
  EXPECT_EQ(rt->dropped.load(), 8u);
  EXPECT_EQ(rt->compared.load(), 0u);
  // With nothing compared neither gate may open: a reference that cannot start must not count as
  // agreement.
  EXPECT_FALSE(rt->gate_bitexact_passed.load());
  EXPECT_FALSE(rt->apple_reference_gate_passed.load());
}

TEST(AppleOracleConcurrency, DisableSwitchTakesTheExactWords) {
  // The words are compared with their case: "on" switches the runtime off, "On" in the second list
  // does not. A disabled runtime is a null pointer, which callers have to check for.
  for (const char* value : {"on", "1", "YES"}) {
    duv_test::ScopedEnv env("QOALAC352_DISABLE_APPLE_ORACLE_RUNTIME", value);
    EXPECT_EQ(create_apple_oracle_runtime(), nullptr) << value;
  }
  for (const char* value : {"no", "On", ""}) {
    duv_test::ScopedEnv env("QOALAC352_DISABLE_APPLE_ORACLE_RUNTIME", value);
    EXPECT_NE(create_apple_oracle_runtime(), nullptr) << value;
  }
}

TEST(AppleOracleConcurrency, DumpLinesCoverThePacket) {
  const uint8_t bytes[5] = {0x00, 0xAB, 0x10, 0xFF, 0x7E};
  // Five bytes at two per line give the offsets 0, 2 and 4, and the last line holds the one byte
  // left over.
  const auto lines = dump_oracle_packet_hex("APPLE_HEX", 9, bytes, 5, 2);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "zeVAdez AG0_APPLE_ORACLE_PACKET_DUMP_APPLE_HEX: packet_index=9 offset=0 bytes=2 hex=00ab");
  EXPECT_EQ(lines[2], "zeVAdez AG0_APPLE_ORACLE_PACKET_DUMP_APPLE_HEX: packet_index=9 offset=4 bytes=1 hex=7e");
  // A line width of 0 still gives one line for the five bytes, so the loop over the packet is sure
  // to advance. A null label or an empty packet gives no lines.
  EXPECT_EQ(dump_oracle_packet_hex("X", 1, bytes, 5, 0).size(), 1u);
  EXPECT_TRUE(dump_oracle_packet_hex(nullptr, 1, bytes, 5, 2).empty());
  EXPECT_TRUE(dump_oracle_packet_hex("X", 1, bytes, 0, 2).empty());
}

// The hybrid lane, block by block, waiting for the oracle after each one.
struct HybridRun {
  // Packets and the samples that went into them, in the same order, so the decoded stream can be
  // compared with the input as a whole.
  std::vector<EncodedAlacPacket> packets;
  std::vector<int16_t> pcm;
};

HybridRun run_hybrid(AlacLaneEncoder& e, const std::vector<std::vector<int16_t>>& blocks,
                     const std::function<void(size_t)>& before_block = {}) {
  HybridRun run;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // The hook gets the block number, counted from 1, before that block is encoded, so a test can
    // change the environment for exactly this block.
    if (before_block) before_block(i + 1);
    auto packets = encode_alac_lane_packets(&e, blocks[i], 1.0f);
    EXPECT_EQ(packets.size(), 1u) << e.last_error;
    for (auto& p : packets) run.packets.push_back(std::move(p));
    run.pcm.insert(run.pcm.end(), blocks[i].begin(), blocks[i].end());
    // The pointer is null when the runtime is disabled. Waiting here means the next block sees the
    // results of the earlier ones, which makes the block at which the lane switches predictable.
    if (e.oracle) {
      EXPECT_TRUE(caught_up(*e.oracle));
    }
  }
  return run;
}

TEST(HybridLaneConcurrency, StartsOnTheReferenceSwitchesAfterTheGateAndFallsBackOnAMismatch) {
  auto e = create_alac_lane_encoder(0, 0, 0, false, 3, lane_fakes::with_encode(lane_fakes::divergent_encode));
  ASSERT_TRUE(e->available) << e->last_error;
  auto blocks = sine_blocks(19);
  // Block 12: the oracle's reference packet differs. 19 blocks: the 8th
  // identical pass after it (block 20) would reopen the gate.
  blocks[11][0] = lane_fakes::kDivergenceMarker;
  const HybridRun run = run_hybrid(*e, blocks);
  ASSERT_EQ(run.packets.size(), 19u);
  for (size_t i = 0; i < run.packets.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const EncodedAlacPacket& p = run.packets[i];
    // The lane reads the oracle right after offering a block, so whether the
    // oracle has already compared that very block is a race: the blocks at
    // the two edges (8, whose pass opens the gate; 12, the mismatch) may go
    // either way. Before and after them the outcome is fixed.
    if (i + 1 == 8 || i + 1 == 12) continue;
    // The 8th comparison opens the gate, so block 9 is the first that is sure to see it open, and
    // block 11 is the last before the mismatch of block 12.
    const bool compressed = i + 1 >= 9 && i + 1 <= 11;
    EXPECT_EQ(p.packet_mode, compressed ? "ag0_compressed" : "native_apple_fallback");
    EXPECT_EQ(p.used_ag0_compressed, compressed);
    EXPECT_EQ(p.oracle_lab_send, compressed);
    EXPECT_EQ(p.blocked_by_oracle, !compressed);
    // Blocks are offered to the oracle whichever packet is sent; otherwise a closed gate could not
    // open again.
    EXPECT_TRUE(p.oracle_submitted);
    EXPECT_EQ(p.oracle_gate_passed, compressed);
    if (!compressed) {
      EXPECT_EQ(p.fallback_reason, "qoown_ag0_gate_not_passed_or_oracle_lag");
    }
  }
  // One cookie has to decode a stream in which reference packets and the lane's own packets are
  // mixed, since a receiver is not told about the switch.
  const auto judged = ffmpeg_alac::decode(ffmpeg_alac::atom_wrapped_cookie(e->magic_cookie), [&] {
    std::vector<std::vector<uint8_t>> payloads;
    for (const auto& p : run.packets) payloads.push_back(p.payload);
    return payloads;
  }());
  ASSERT_TRUE(judged.ok) << judged.error;
  EXPECT_EQ(judged.pcm, run.pcm);
  destroy_alac_lane_encoder(e);
}

TEST(HybridLaneConcurrency, FailedDirectGateSendsTheReferencePacket) {
  // The oracle sees only even blocks, so the block the legacy layout is
  // switched on for (17) never reaches it and its gate stays open.
  duv_test::ScopedEnv every_second("QOALAC352_APPLE_ORACLE_SAMPLE_EVERY", "2");
  auto e = create_alac_lane_encoder(0, 0, 0, false, 3);
  const auto blocks = sine_blocks(17);
  // Left empty at first, then filled by the hook at block 17. It lives outside the lambda so that
  // the setting lasts through the encoding of that block.
  std::optional<duv_test::ScopedEnv> legacy;
  const HybridRun run = run_hybrid(*e, blocks, [&](size_t block) {
    if (block == 17) legacy.emplace("QOALAC352_DISABLE_APPLE_PARITY_MIRROR", "1");
  });
  ASSERT_EQ(run.packets.size(), 17u);
  // Block 16's own comparison opens the gate (the block itself may go either way).
  EXPECT_EQ(run.packets[14].packet_mode, "native_apple_fallback");
  EXPECT_EQ(run.packets[16].packet_mode, "native_apple_fallback");
  EXPECT_EQ(run.packets[16].fallback_reason, "qoown_ag0_direct_gate_failed");
  // The open gate speaks for earlier packets. The lane still checks the packet in hand, and when
  // that check fails it sends the reference packet, with a reason different from that of a closed
  // gate.
  EXPECT_TRUE(run.packets[16].oracle_gate_passed);
  EXPECT_FALSE(run.packets[16].oracle_submitted);
}

TEST(HybridLaneConcurrency, WithoutTheOracleEveryPacketIsTheReferences) {
  // The encoder is still available without its oracle. No gate can open, so the lane stays on the
  // reference.
  duv_test::ScopedEnv off("QOALAC352_DISABLE_APPLE_ORACLE_RUNTIME", "1");
  auto e = create_alac_lane_encoder(0, 0, 0, false, 3);
  ASSERT_TRUE(e->available);
  EXPECT_NE(e->backend.find("apple_oracle_runtime_shadow=false"), std::string::npos);
  // Twelve blocks are more than the eight passes that would open the gate, so an oracle running by
  // mistake would show up as a compressed packet.
  const HybridRun run = run_hybrid(*e, sine_blocks(12));
  for (const auto& p : run.packets) {
    EXPECT_EQ(p.packet_mode, "native_apple_fallback");
    EXPECT_FALSE(p.oracle_submitted);
  }
}

TEST(HybridLaneConcurrency, DestroyReturnsOnlyAfterTheOracleWorkerFinished) {
  lane_fakes::hold_workers();
  auto e = create_alac_lane_encoder(0, 0, 0, false, 3, lane_fakes::held_and_counted());
  const WorkerRelease held;
  ASSERT_TRUE(e->available) << e->last_error;
  // Five packets come back while the worker is held, so encoding does not wait for the oracle. The
  // count of 0 below also shows that the lane's own reference encodes are not part of
  // g_worker_encodes.
  for (const auto& block : sine_blocks(5)) EXPECT_EQ(encode_alac_lane_packets(e.get(), block, 1.0f).size(), 1u);
  EXPECT_EQ(lane_fakes::g_worker_encodes.load(), 0);
  // Destroying joins the worker, so the hold has to be lifted first or the call would not return.
  held.release();
  destroy_alac_lane_encoder(e);
  // The five queued jobs were finished before the destroy call returned, so no worker is left that
  // could use the encoder's memory.
  EXPECT_EQ(lane_fakes::g_worker_encodes.load(), 5);
}

}  // namespace
