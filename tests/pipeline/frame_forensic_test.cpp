// The frame forensic ledger of the test tone: progress and final lines, the
// CSV read back from a temporary working directory, and the memory it keeps.
#include "pipeline/frame_forensic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/line_check.h"
#include "support/test_support.h"

namespace {
using fsm_test::parse_kv_line;

// 4410000 frames are 100 s at 44100 Hz and do not divide by 352: 12528 full packets leave 144
// frames over, so the 12529th packet carries those 144 and 208 pad frames.
constexpr uint64_t kToneFrames = 4410000;
constexpr uint64_t kTonePackets = 12529;
constexpr uint64_t kLedgerFrames = kTonePackets * 352;  // 4410208 with the pad frames

// Gives all three clocks the same instant in their own units, so a latency comes out the same
// whichever clock it is taken from. The Unix base is a round number of nanoseconds, which keeps
// the microsecond offset readable in its last digits.
ClockStamp stamp_at(uint64_t us) {
  ClockStamp s;
  s.unix_ns = 1'700'000'000'000'000'000ULL + us * 1000;
  s.steady_ns = static_cast<int64_t>(us) * 1000;
  s.qpc_us = us;
  return s;
}

// Feeds `packets` tone packets: generated at 10 us per packet, in the reservoir
// 5 us later, bridged 20 us after that. Returns the progress lines.
std::vector<std::string> run_tone(FrameForensicRecorder& r, uint64_t packets, uint64_t total_frames) {
  std::vector<std::string> progress;
  for (uint64_t p = 0; p < packets; ++p) {
    const uint64_t first = p * 352;
    // Real frames left in this packet. The inner min keeps the unsigned subtraction from wrapping
    // once `first` passes the total. With 848 frames in all, packet 2 starts at 704 and gets 144;
    // a packet starting at 1056 would get 0.
    const uint64_t real = std::min<uint64_t>(352, total_frames - std::min(total_frames, first));
    const uint64_t t = p * 10;
    stamp_forensic_source_frames(r, first, 352, real, p + 1, stamp_at(t), stamp_at(t + 5));
    // Each bridge block takes exactly the packet stamped just before it, so block and packet
    // numbers agree (both count from 1) and no frames stay pending between rounds.
    std::string line = stamp_forensic_bridge_block(r, 352, p + 1, stamp_at(t + 25), std::string("hanoi_core_bridge"));
    if (!line.empty()) progress.push_back(line);
  }
  return progress;
}

// Runs the whole tone at its real length, because the point is what the recorder holds after
// millions of frames when no CSV is wanted.
TEST(FrameForensic, HundredSecondToneWithoutCsvKeepsNoRows) {
  duv_test::ScopedTempCwd cwd;
  FrameForensicRecorder r;
  arm_frame_forensics(r, "test_tone_1khz_100s_legacy_reservoir_bridge", kLedgerFrames, kTonePackets, false);
  const auto progress = run_tone(r, kTonePackets, kToneFrames);
  // Capacity rather than size: a reserve made on arming would be caught too, even if no row was
  // ever added.
  EXPECT_EQ(r.completed.capacity(), 0u) << "no CSV asked for: nothing may be held per frame";
  EXPECT_TRUE(r.pending.empty());
  // A line falls due every 126 blocks, as 125 * 352 = 44000 is still short of one second and 126 *
  // 352 = 44352 is past it. 4410208 / 44352 gives 99 such lines; the extra one comes when the last
  // block reaches the expected frames.
  ASSERT_EQ(progress.size(), kLedgerFrames / 44352 + 1);
  // Stops before the last line, whose frame count is the ledger's total and not a multiple of
  // 44352.
  for (size_t i = 0; i + 1 < progress.size(); ++i) {
    const auto line = parse_kv_line(progress[i]);
    ASSERT_TRUE(line.has_value()) << progress[i];
    EXPECT_EQ(line->head, "duVUrav WIP016H11H_FRAME_FORENSIC_1S");
    EXPECT_EQ(line->at("frames_bridged"), std::to_string((i + 1) * 44352));
    EXPECT_EQ(line->at("bridge"), "hanoi_core_bridge");
    // Follows from the offsets in run_tone: bridged at t + 25, generated at t, in the reservoir at
    // t + 5.
    EXPECT_EQ(line->at("block_oldest_source_to_bridge_us"), "25");
    EXPECT_EQ(line->at("block_oldest_ingest_to_bridge_us"), "20");
  }
  const auto last = parse_kv_line(progress.back());
  EXPECT_EQ(last->at("frames_bridged"), std::to_string(kLedgerFrames));
  EXPECT_EQ(last->at("completed_frame_stamps"), std::to_string(kLedgerFrames));
  EXPECT_EQ(last->at("every_frame_has_sidecar_stamp"), "true");
  const auto final_line =
      parse_kv_line(format_frame_forensic_final(r, std::string("legacy_reservoir_bridge_after_transport_drain")));
  ASSERT_TRUE(final_line.has_value());
  EXPECT_EQ(final_line->at("source"), "test_tone_1khz_100s_legacy_reservoir_bridge");
  EXPECT_EQ(final_line->at("label"), "legacy_reservoir_bridge_after_transport_drain");
  EXPECT_EQ(final_line->at("avg_source_to_ingest_us"), "5");
  EXPECT_EQ(final_line->at("max_source_to_bridge_us"), "25");
  EXPECT_EQ(final_line->at("every_frame_stamped"), "true");
  EXPECT_EQ(final_line->at("every_stamped_frame_reached_bridge"), "true");
  EXPECT_EQ(final_line->at("full_csv_dump_requested"), "false");
  EXPECT_EQ(final_line->at("payload_unchanged"), "true");
  // The recorder was armed without a CSV, so the writer returns an empty string instead of a
  // result line and leaves the directory empty.
  EXPECT_EQ(write_frame_forensic_csv(r), "");
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

// Three packets with 2 * 352 + 144 = 848 real frames, so frames 848 to 1055 are padding. Pad
// frames get rows like the others, which makes 1056 rows, and differ in the flags.
TEST(FrameForensic, CsvRowsReadBackWithPadFlags) {
  duv_test::ScopedTempCwd cwd;
  FrameForensicRecorder r;
  arm_frame_forensics(r, "short", 3 * 352, 3, true);
  run_tone(r, 3, 2 * 352 + 144);
  const auto result = parse_kv_line(write_frame_forensic_csv(r));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->at("ok"), "true");
  EXPECT_EQ(result->at("rows"), "1056");
  const std::string path = result->at("path");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(path.rfind("duVUrav_H11H_frame_forensic_", 0), 0u);
  EXPECT_EQ(path.substr(path.size() - 4), ".csv");
  const std::string text = duv_test::read_file_text(cwd.path() / path);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const auto rows = fsm_test::read_csv(text);
  ASSERT_EQ(rows.size(), 1057u);
  ASSERT_EQ(rows[0].size(), 15u);
  EXPECT_EQ(rows[0][0], "source_frame_index");
  EXPECT_EQ(rows[0][14], "flags");
  for (size_t i = 1; i < rows.size(); ++i) ASSERT_EQ(rows[i].size(), 15u) << i;
  // The header is row 0, so frame n sits in row n + 1.
  const auto& frame_1000 = rows[1001];
  EXPECT_EQ(frame_1000[0], "1000");
  // The time on the audio's own clock, cut to whole microseconds: 22675.7 becomes 22675.
  EXPECT_EQ(frame_1000[1], std::to_string(static_cast<uint64_t>(1000.0 * 1000000.0 / 44100.0)));
  EXPECT_EQ(frame_1000[2], "3");
  EXPECT_EQ(frame_1000[3], std::to_string(1000 - 704));
  EXPECT_EQ(frame_1000[13], "3");
  // Frame 1000 is number 296 of its packet, past the 144 real ones. The pad mark adds 4 to the 3
  // that a bridged real frame carries.
  EXPECT_EQ(frame_1000[14], "7") << "a pad frame that reached the bridge";
  // Row 848 is frame 847, so together with the check above it pins which side of the boundary gets
  // the pad mark.
  EXPECT_EQ(rows[2 * 352 + 144][14], "3") << "the last real frame";
}

// Asks for 352 frames when only 100 are pending. The 100 are bridged, and the shortfall counts as
// one miss for the block, not as 252 missing frames.
TEST(FrameForensic, BridgeBlockLargerThanPendingCountsOneMiss) {
  FrameForensicRecorder r;
  arm_frame_forensics(r, "x", 1000, 3, false);
  stamp_forensic_source_frames(r, 0, 100, 100, 1, stamp_at(0), stamp_at(1));
  (void)stamp_forensic_bridge_block(r, 352, 1, stamp_at(2), std::nullopt);
  EXPECT_EQ(r.frames_bridged, 100u);
  EXPECT_EQ(r.missing_stamp_frames, 1u);
  const auto final_line = parse_kv_line(format_frame_forensic_final(r, std::nullopt));
  EXPECT_EQ(final_line->at("label"), "unknown");
  // False although all 100 stamped frames were bridged.
  EXPECT_EQ(final_line->at("every_stamped_frame_reached_bridge"), "false");
}

// Two quiet cases: a recorder that was not armed ignores stamps and reports itself disabled, and
// an armed one without any stamps still formats a final line.
TEST(FrameForensic, NeverArmedAndNothingMeasured) {
  duv_test::ScopedTempCwd cwd;
  FrameForensicRecorder idle;
  stamp_forensic_source_frames(idle, 0, 352, 352, 1, stamp_at(0), stamp_at(1));
  EXPECT_EQ(stamp_forensic_bridge_block(idle, 352, 1, stamp_at(2), std::nullopt), "");
  EXPECT_EQ(format_frame_forensic_final(idle, std::nullopt), "duVUrav WIP016H11H_FRAME_FORENSIC_FINAL: enabled=false");
  EXPECT_EQ(write_frame_forensic_csv(idle), "");
  FrameForensicRecorder armed;
  arm_frame_forensics(armed, "x", 10, 1, true);
  const auto final_line = parse_kv_line(format_frame_forensic_final(armed, std::string("l")));
  // With no samples a minimum has to print as 0, not as whatever start value the running minimum
  // uses.
  for (const char* key : {"min_source_to_ingest_us", "min_source_to_bridge_us", "min_ingest_to_bridge_us"}) {
    EXPECT_EQ(final_line->at(key), "0") << key;
  }
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

TEST(FrameForensic, CsvOpenFailureIsReportedNotThrown) {
  duv_test::ScopedTempCwd cwd;
  FrameForensicRecorder r;
  arm_frame_forensics(r, "x", 352, 1, true);
  // One bridged packet, so there are rows to write when the open fails.
  run_tone(r, 1, 352);
  // A working directory that no longer exists refuses every new file, even to root.
  const std::filesystem::path gone = cwd.path() / "gone";
  std::filesystem::create_directory(gone);
  // An assertion, because if the change of directory failed the CSV would open normally in the
  // temporary directory and the test would judge the wrong case.
  ASSERT_EQ(chdir(gone.c_str()), 0);
  // Removed only after the process has entered it; the CSV's relative path then has no directory
  // to be created in.
  std::filesystem::remove(gone);
  const std::string result = write_frame_forensic_csv(r);
  const auto line = parse_kv_line(result);
  ASSERT_TRUE(line.has_value()) << result;
  EXPECT_EQ(line->at("ok"), "false");
  EXPECT_EQ(line->at("reason"), "open_failed");
}

// The keys of both lines and the CSV columns, each list whole and in order.
std::vector<std::string> keys_of(const std::string& text) {
  const auto line = parse_kv_line(text);
  // EXPECT, since the ASSERT macros cannot be used in a function that returns a value. A line that
  // does not parse gives an empty list, so the caller's comparison fails as well.
  EXPECT_TRUE(line.has_value()) << text;
  std::vector<std::string> keys;
  if (line) {
    for (const auto& pair : line->pairs) keys.push_back(pair.first);
  }
  return keys;
}

TEST(FrameForensic, LinesAndCsvCarryEveryKeyInItsOrder) {
  duv_test::ScopedTempCwd cwd;
  FrameForensicRecorder r;
  arm_frame_forensics(r, "order", 126 * 352, 126, true);
  // 126 packets are 44352 frames, which passes the first second and reaches the expected total in
  // the same block; that still gives one line, not two.
  const auto progress = run_tone(r, 126, 126 * 352);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(keys_of(progress[0]),
            (std::vector<std::string>{
                "enabled", "source", "bridge", "frames_stamped", "frames_bridged", "expected_frames",
                "source_packets_stamped", "bridge_blocks_seen", "pending_frames", "completed_frame_stamps",
                "missing_stamp_frames", "block_first_frame", "block_last_frame", "block_oldest_source_to_bridge_us",
                "block_newest_source_to_bridge_us", "block_oldest_ingest_to_bridge_us", "min_source_to_bridge_us",
                "avg_source_to_bridge_us", "max_source_to_bridge_us", "min_ingest_to_bridge_us",
                "avg_ingest_to_bridge_us", "max_ingest_to_bridge_us", "every_frame_has_sidecar_stamp",
                "payload_metadata_unchanged", "pcm_payload_unchanged", "rtp_payload_unchanged"}));
  EXPECT_EQ(keys_of(format_frame_forensic_final(r, std::string("end"))),
            (std::vector<std::string>{
                "source", "label", "expected_frames", "frames_stamped", "frames_bridged", "source_packets_stamped",
                "expected_packets", "pending_frames", "completed_frame_stamps", "missing_stamp_frames",
                "min_source_to_ingest_us", "avg_source_to_ingest_us", "max_source_to_ingest_us",
                "min_source_to_bridge_us", "avg_source_to_bridge_us", "max_source_to_bridge_us",
                "min_ingest_to_bridge_us", "avg_ingest_to_bridge_us", "max_ingest_to_bridge_us", "every_frame_stamped",
                "every_stamped_frame_reached_bridge", "full_csv_dump_requested", "sidecar_only",
                "payload_unchanged"}));
  const auto result = parse_kv_line(write_frame_forensic_csv(r));
  ASSERT_TRUE(result.has_value());
  const auto rows = fsm_test::read_csv(duv_test::read_file_text(cwd.path() / result->at("path")));
  // Guards the fixed index 354 used below.
  ASSERT_GT(rows.size(), 354u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"source_frame_index", "logical_audio_us", "source_packet_index",
                                               "frame_in_packet", "generated_unix_ns", "generated_steady_ns",
                                               "generated_qpc_us", "reservoir_ingest_unix_ns",
                                               "reservoir_ingest_steady_ns", "reservoir_ingest_qpc_us",
                                               "bridge_submit_unix_ns", "bridge_submit_steady_ns",
                                               "bridge_submit_qpc_us", "bridge_submit_block_index", "flags"}));
  // Frame 353: the second frame of packet 2, generated at 10 us, in the
  // reservoir at 15 us, bridged at 35 us in block 2; every field differs.
  const std::string unix_base = "17000000000000";
  // Logical time is 353 * 1000000 / 44100 = 8004.5, cut to 8004. The Unix base is a string of 14
  // digits because each offset here fills exactly the last five of 19.
  EXPECT_EQ(rows[354], (std::vector<std::string>{"353", "8004", "2", "1", unix_base + "10000", "10000", "10",
                                                 unix_base + "15000", "15000", "15", unix_base + "35000", "35000",
                                                 "35", "2", "3"}));
}

}  // namespace

// Source calls of 1000 frames against bridge blocks of 352: blocks that span
// two source calls, and source calls matched across several blocks, judged
// frame by frame against a plain per-frame model of the ledger.
TEST(FrameForensic, BlocksThatSpanSourceCallsMatchFrameByFrame) {
  duv_test::ScopedTempCwd cwd;
  constexpr uint64_t kCall = 1000, kBlock = 352, kBlocks = 8;
  // The last call ends in 400 pad frames, so padding starts at frame 2600, inside the bridged
  // range.
  const uint64_t real_of_call[] = {1000, 1000, 600};
  auto generated_us = [](uint64_t frame) { return frame / kCall * 100; };
  auto bridged_us = [](uint64_t block) { return 1000 + block * 50; };
  FrameForensicRecorder r;
  arm_frame_forensics(r, "span", 3 * kBlock, 3, true);
  // All 3000 frames are stamped before the first block, so each block finds enough pending and no
  // miss can occur.
  for (uint64_t c = 0; c < 3; ++c) {
    stamp_forensic_source_frames(r, c * kCall, kCall, real_of_call[c], c + 1, stamp_at(c * 100),
                                 stamp_at(c * 100 + 7));
  }
  std::vector<std::string> progress;
  for (uint64_t b = 0; b < kBlocks; ++b) {
    std::string line = stamp_forensic_bridge_block(r, kBlock, b + 1, stamp_at(bridged_us(b)), std::nullopt);
    if (!line.empty()) progress.push_back(line);
  }

  ForensicLatency source_to_bridge, ingest_to_bridge;
  // The model derives each latency from the frame number alone. Frame 1000 was generated at 100 us
  // and leaves in block index 2 at 1100 us, giving 1000 us, while frame 999 in the same block
  // gives 1100.
  for (uint64_t f = 0; f < kBlocks * kBlock; ++f) {
    const uint64_t s2b = bridged_us(f / kBlock) - generated_us(f);
    // The old values are all read before the assignment replaces them. The minimum is right only
    // if a fresh ForensicLatency starts with a min no lower than the first latency.
    source_to_bridge = {std::min(source_to_bridge.min, s2b), std::max(source_to_bridge.max, s2b),
                        source_to_bridge.sum + s2b};
    ingest_to_bridge = {std::min(ingest_to_bridge.min, s2b - 7), std::max(ingest_to_bridge.max, s2b - 7),
                        ingest_to_bridge.sum + s2b - 7};
  }
  ASSERT_EQ(progress.size(), 1u) << "due when the third block reaches the expected frames";
  const auto third = parse_kv_line(progress[0]);
  EXPECT_EQ(third->at("pending_frames"), std::to_string(3 * kCall - 3 * kBlock));
  EXPECT_EQ(third->at("block_first_frame"), "704");
  EXPECT_EQ(third->at("block_last_frame"), "1055");
  // This block holds frames 704 to 1055, so its oldest frame belongs to the first call (generated
  // at 0 us) and its newest to the second (at 100 us): 1100 and 1000 us.
  EXPECT_EQ(third->at("block_oldest_source_to_bridge_us"), std::to_string(bridged_us(2) - 0));
  EXPECT_EQ(third->at("block_newest_source_to_bridge_us"), std::to_string(bridged_us(2) - 100));
  EXPECT_EQ(third->at("block_oldest_ingest_to_bridge_us"), std::to_string(bridged_us(2) - 7));

  const uint64_t bridged = kBlocks * kBlock;
  const auto final_line = parse_kv_line(format_frame_forensic_final(r, std::nullopt));
  EXPECT_EQ(final_line->at("frames_bridged"), std::to_string(bridged));
  // Eight blocks take 2816 of 3000 frames, leaving 184 pending.
  EXPECT_EQ(final_line->at("pending_frames"), std::to_string(3 * kCall - bridged));
  EXPECT_EQ(final_line->at("missing_stamp_frames"), "0");
  EXPECT_EQ(final_line->at("min_source_to_bridge_us"), std::to_string(source_to_bridge.min));
  // Whole-number division on both sides, so the ledger must drop the fraction as the model does.
  EXPECT_EQ(final_line->at("avg_source_to_bridge_us"), std::to_string(source_to_bridge.sum / bridged));
  EXPECT_EQ(final_line->at("max_source_to_bridge_us"), std::to_string(source_to_bridge.max));
  EXPECT_EQ(final_line->at("min_ingest_to_bridge_us"), std::to_string(ingest_to_bridge.min));
  EXPECT_EQ(final_line->at("avg_ingest_to_bridge_us"), std::to_string(ingest_to_bridge.sum / bridged));
  EXPECT_EQ(final_line->at("max_ingest_to_bridge_us"), std::to_string(ingest_to_bridge.max));

  const auto csv = parse_kv_line(write_frame_forensic_csv(r));
  ASSERT_TRUE(csv.has_value());
  const auto rows = fsm_test::read_csv(duv_test::read_file_text(cwd.path() / csv->at("path")));
  // Only bridged frames get a row; the 184 still pending are absent from the CSV.
  ASSERT_EQ(rows.size(), bridged + 1);
  for (uint64_t f = 0; f < bridged; ++f) {
    const auto& row = rows[f + 1];
    const uint64_t call = f / kCall, in_call = f % kCall;
    ASSERT_EQ(row[0], std::to_string(f));
    ASSERT_EQ(row[2], std::to_string(call + 1)) << f;
    // The position counts within the source call and runs up to 999, so it does not restart at
    // each 352-frame block.
    ASSERT_EQ(row[3], std::to_string(in_call)) << f;
    ASSERT_EQ(row[6], std::to_string(generated_us(f))) << f;
    ASSERT_EQ(row[9], std::to_string(generated_us(f) + 7)) << f;
    ASSERT_EQ(row[12], std::to_string(bridged_us(f / kBlock))) << f;
    ASSERT_EQ(row[13], std::to_string(f / kBlock + 1)) << f;
    // Only the third call has fewer real frames than it carries: frame 2599 reads 3 and frames
    // 2600 to 2815 read 7.
    ASSERT_EQ(row[14], in_call < real_of_call[call] ? "3" : "7") << f;
  }
}
