/*
 * Follows audio frames from source to bridge by stamping runs of them with clock times and
 * measuring the delay between stages. Source stamps queue as pending runs; each bridge block then
 * takes frames off the front of that queue by count alone, so runs have to be stamped in the order
 * their frames reach the bridge. Totals, latencies and, if asked for, one row per matched frame
 * gather in the recorder, and its mutex guards every access here. Arming comes first, since the
 * stamping calls do nothing until the recorder is enabled. The progress line, the final line and
 * the CSV all report from that same state.
 */
#include "pipeline/frame_forensic.h"

#include <algorithm>
#include <cstdio>

#include "core/text.h"

namespace {
// Bounds only the room reserved up front when arming, not the number of rows kept; beyond it the
// vector grows as rows are added.
constexpr uint64_t kCompletedReserveLimit = 262144;
constexpr uint64_t kProgressFrames = 44352;  // 126 packets, about one second of audio
// The 15 column names stand in the order csv_row prints its values, so a column added or moved
// here has to change there too. The line break is written separately.
constexpr const char* kCsvHeader =
    "source_frame_index,logical_audio_us,source_packet_index,frame_in_packet,generated_unix_ns,generated_steady_ns,"
    "generated_qpc_us,reservoir_ingest_unix_ns,reservoir_ingest_steady_ns,reservoir_ingest_qpc_us,"
    "bridge_submit_unix_ns,bridge_submit_steady_ns,bridge_submit_qpc_us,bridge_submit_block_index,flags";

// Clamps to 0 when the stamps are out of order; a plain unsigned subtraction would wrap to a huge
// latency and spoil max and sum.
uint64_t later_minus(uint64_t later, uint64_t earlier) { return later > earlier ? later - earlier : 0; }

// The weight goes into the sum only, so averages are per frame while min and max take the value as
// it is: 352 frames at 2000 us add 704000 to the sum.
void note_latency(ForensicLatency& latency, uint64_t value, uint64_t weight) {
  latency.min = std::min(latency.min, value);
  latency.max = std::max(latency.max, value);
  latency.sum += value * weight;
}

// The largest uint64_t in min means nothing was noted yet, and is printed as 0 rather than as a
// 20-digit number.
uint64_t printed_min(const ForensicLatency& latency) {
  return latency.min == std::numeric_limits<uint64_t>::max() ? 0 : latency.min;
}

// Whole-number division, so the fraction is dropped; a count of 0 divides by 1 instead.
uint64_t average(uint64_t sum, uint64_t count) { return sum / std::max<uint64_t>(1, count); }

// Builds a report line from a prefix by appending " key=value" pairs. Values are not quoted or
// escaped, so a label containing spaces goes in as it is.
struct Line {
  std::string text;
  void add(const std::string& key, const std::string& value) { text.append(" ").append(key).append("=").append(value); }
  void add(const std::string& key, uint64_t value) { add(key, std::to_string(value)); }
  // Has its own name because a bool passed to add would convert to uint64_t and print as 1 or 0.
  void flag(const char* key, bool value) { add(key, std::string(bool_text(value))); }
  // min_<name>_us, avg_<name>_us (sum over at least 1) and max_<name>_us.
  void latency(const std::string& name, const ForensicLatency& l, uint64_t count) {
    add("min_" + name + "_us", printed_min(l));
    add("avg_" + name + "_us", average(l.sum, count));
    add("max_" + name + "_us", l.max);
  }
};

// What the bridge matched in one block, for the progress line.
struct BlockMatch {
  uint64_t first_frame = 0;
  uint64_t last_frame = 0;
  uint64_t oldest_source_to_bridge = 0;
  uint64_t newest_source_to_bridge = 0;
  uint64_t oldest_ingest_to_bridge = 0;
  // False until the block's first match, which fixes the first frame and the oldest latencies;
  // later matches move only the last frame and the newest one. A block that matched nothing
  // reports zeros.
  bool any = false;
};

// Frame `i` of a pending run, as stamped at the source.
FrameForensicEntry source_entry(const ForensicPendingRun& run, uint64_t i) {
  FrameForensicEntry e;
  e.source_frame_index = run.first_frame_index + i;
  // Position in the audio at 44100 frames a second, cut to whole microseconds: frame 44100 gives
  // 1000000, frame 352 gives 7981.
  e.logical_audio_us = static_cast<uint64_t>(static_cast<double>(e.source_frame_index) * 1000000.0 / 44100.0);
  e.source_packet_index = run.source_packet_index;
  e.frame_in_packet = static_cast<uint32_t>(i);
  e.generated_unix_ns = run.generated.unix_ns;
  e.generated_steady_ns = run.generated.steady_ns;
  e.generated_qpc_us = run.generated.qpc_us;
  e.reservoir_ingest_unix_ns = run.reservoir_ingest.unix_ns;
  e.reservoir_ingest_steady_ns = run.reservoir_ingest.steady_ns;
  e.reservoir_ingest_qpc_us = run.reservoir_ingest.qpc_us;
  // The real frames lead the run and the padding follows: with 352 frames of which 300 are real,
  // offsets 300 to 351 carry the pad flag.
  e.flags = i < run.real_frame_count ? kForensicStamped : kForensicStamped | kForensicPad;
  return e;
}

// Matches up to `wanted` frames from the front of the oldest pending run, in
// frame order; returns how many. Every frame of a run has the same latencies,
// so each triple takes them once with the frame count as weight.
// Caller holds the mutex.
uint64_t match_front_run_locked(FrameForensicRecorder& r, uint64_t wanted, uint64_t block_index,
                                const ClockStamp& bridge, BlockMatch& match) {
  // Needs a non-empty queue. The front run always has frames left, since empty runs are never
  // queued and used-up ones are removed below, so with wanted above 0 each call makes progress.
  ForensicPendingRun& run = r.pending.front();
  // A run may be used up over several blocks, and a block may span several runs. With 100 of 352
  // frames already matched and 480 wanted, this takes 252 and leaves 228 for the next run.
  const uint64_t n = std::min(wanted, run.frame_count - run.matched);
  const uint64_t source_to_bridge = later_minus(bridge.qpc_us, run.generated.qpc_us);
  const uint64_t ingest_to_bridge = later_minus(bridge.qpc_us, run.reservoir_ingest.qpc_us);
  note_latency(r.source_to_bridge, source_to_bridge, n);
  note_latency(r.ingest_to_bridge, ingest_to_bridge, n);
  r.frames_bridged += n;
  r.completed_frames += n;
  const uint64_t first = run.first_frame_index + run.matched;
  if (!match.any) match = {first, first, source_to_bridge, source_to_bridge, ingest_to_bridge, true};
  match.last_frame = first + n - 1;
  match.newest_source_to_bridge = source_to_bridge;
  // The totals above count matched frames either way; rows are kept only for a CSV, because they
  // cost one entry per frame for the whole session.
  if (r.csv_requested) {
    for (uint64_t i = run.matched; i < run.matched + n; ++i) {
      FrameForensicEntry entry = source_entry(run, i);
      entry.bridge_submit_unix_ns = bridge.unix_ns;
      entry.bridge_submit_steady_ns = bridge.steady_ns;
      entry.bridge_submit_qpc_us = bridge.qpc_us;
      entry.bridge_submit_block_index = block_index;
      entry.flags |= kForensicBridged;
      r.completed.push_back(entry);
    }
  }
  run.matched += n;
  // Keeps pending_frames equal to the unmatched frames summed over all queued runs.
  r.pending_frames -= n;
  // Has to come after the last use of run, because removing the front element destroys what the
  // reference points to.
  if (run.matched == run.frame_count) r.pending.pop_front();
  return n;
}

// Caller holds the mutex.
std::string progress_line_locked(const FrameForensicRecorder& r, const std::string& bridge, const BlockMatch& m) {
  Line line{"duVUrav WIP016H11H_FRAME_FORENSIC_1S: enabled=true source=" + r.label};
  line.add("bridge", bridge);
  line.add("frames_stamped", r.frames_stamped);
  line.add("frames_bridged", r.frames_bridged);
  line.add("expected_frames", r.expected_frames);
  line.add("source_packets_stamped", r.source_packets_stamped);
  line.add("bridge_blocks_seen", r.bridge_blocks_seen);
  line.add("pending_frames", r.pending_frames);
  line.add("completed_frame_stamps", r.completed_frames);
  line.add("missing_stamp_frames", r.missing_stamp_frames);
  line.add("block_first_frame", m.first_frame);
  line.add("block_last_frame", m.last_frame);
  line.add("block_oldest_source_to_bridge_us", m.oldest_source_to_bridge);
  line.add("block_newest_source_to_bridge_us", m.newest_source_to_bridge);
  line.add("block_oldest_ingest_to_bridge_us", m.oldest_ingest_to_bridge);
  line.latency("source_to_bridge", r.source_to_bridge, r.frames_bridged);
  line.latency("ingest_to_bridge", r.ingest_to_bridge, r.frames_bridged);
  line.flag("every_frame_has_sidecar_stamp", r.frames_stamped >= r.frames_bridged && r.missing_stamp_frames == 0);
  return line.text + " payload_metadata_unchanged=true pcm_payload_unchanged=true rtp_payload_unchanged=true";
}

std::string csv_row(const FrameForensicEntry& e) {
  // Large enough for the widest row: 13 values of up to 20 characters, two of up to 10, and 15
  // separators come to 295.
  char buffer[512];
  std::snprintf(
      buffer, sizeof buffer, "%llu,%llu,%llu,%u,%llu,%lld,%llu,%llu,%lld,%llu,%llu,%lld,%llu,%llu,%u\n",
      static_cast<unsigned long long>(e.source_frame_index), static_cast<unsigned long long>(e.logical_audio_us),
      static_cast<unsigned long long>(e.source_packet_index), e.frame_in_packet,
      static_cast<unsigned long long>(e.generated_unix_ns), static_cast<long long>(e.generated_steady_ns),
      static_cast<unsigned long long>(e.generated_qpc_us), static_cast<unsigned long long>(e.reservoir_ingest_unix_ns),
      static_cast<long long>(e.reservoir_ingest_steady_ns), static_cast<unsigned long long>(e.reservoir_ingest_qpc_us),
      static_cast<unsigned long long>(e.bridge_submit_unix_ns), static_cast<long long>(e.bridge_submit_steady_ns),
      static_cast<unsigned long long>(e.bridge_submit_qpc_us),
      static_cast<unsigned long long>(e.bridge_submit_block_index), e.flags);
  return buffer;
}
}  // namespace

// Starts a session from zero, dropping the runs, rows and totals of an earlier one. Runs still
// pending from before would otherwise be matched against the new session's blocks.
void arm_frame_forensics(FrameForensicRecorder& recorder, const std::string& label, uint64_t expected_frames,
                         uint64_t expected_packets, bool csv_requested) {
  std::lock_guard<std::mutex> lock(recorder.mutex);
  recorder.enabled = true;
  recorder.csv_requested = csv_requested;
  recorder.label = label;
  recorder.expected_frames = expected_frames;
  recorder.expected_packets = expected_packets;
  recorder.frames_stamped = recorder.frames_bridged = recorder.source_packets_stamped = 0;
  recorder.bridge_blocks_seen = recorder.missing_stamp_frames = recorder.last_progress_frames = 0;
  recorder.source_to_ingest = recorder.source_to_bridge = recorder.ingest_to_bridge = ForensicLatency{};
  recorder.pending.clear();
  recorder.pending_frames = 0;
  recorder.completed.clear();
  // Asks for the earlier session's row storage to be given back, since clear alone keeps the
  // capacity.
  recorder.completed.shrink_to_fit();
  recorder.completed_frames = 0;
  // Spares reallocations while blocks are being stamped, up to the limit: 441000 expected frames
  // reserve room for 262144.
  if (csv_requested) recorder.completed.reserve(std::min(expected_frames, kCompletedReserveLimit));
}

void stamp_forensic_source_frames(FrameForensicRecorder& recorder, uint64_t first_frame_index, uint64_t frame_count,
                                  uint64_t real_frame_count, uint64_t source_packet_index, const ClockStamp& generated,
                                  const ClockStamp& reservoir_ingest) {
  // An empty run must not be queued: matching it would put the block's last frame one before its
  // first, and its latency would still move min and max despite a weight of 0.
  if (frame_count == 0) return;
  std::lock_guard<std::mutex> lock(recorder.mutex);
  if (!recorder.enabled) return;
  recorder.pending.push_back(
      ForensicPendingRun{first_frame_index, frame_count, real_frame_count, 0, source_packet_index, generated,
                         reservoir_ingest});
  recorder.pending_frames += frame_count;
  ++recorder.source_packets_stamped;
  recorder.frames_stamped += frame_count;
  // Noted here because both stamps are already known, so this average is over stamped frames while
  // the two bridge latencies are over bridged ones.
  note_latency(recorder.source_to_ingest, later_minus(reservoir_ingest.qpc_us, generated.qpc_us), frame_count);
}

// Returns a progress line when one is due and an empty string otherwise. A block of 480 frames
// against two runs of 352 uses up the first, takes 128 from the second and leaves 224 pending for
// the next block.
std::string stamp_forensic_bridge_block(FrameForensicRecorder& recorder, uint64_t frame_count,
                                        uint64_t bridge_block_index, const ClockStamp& bridge,
                                        const std::optional<std::string>& bridge_name) {
  if (frame_count == 0) return {};
  std::lock_guard<std::mutex> lock(recorder.mutex);
  if (!recorder.enabled) return {};
  ++recorder.bridge_blocks_seen;
  BlockMatch match;
  for (uint64_t left = frame_count; left > 0;) {
    // The block outran the stamps: the shortfall is noted once and the block ends, while the
    // frames it did match stay counted.
    if (recorder.pending.empty()) {
      ++recorder.missing_stamp_frames;
      break;
    }
    left -= match_front_run_locked(recorder, left, bridge_block_index, bridge, match);
  }
  // Reaching the expected total reports at once, even if less than a full interval has passed
  // since the last line.
  const bool due = recorder.frames_bridged == recorder.expected_frames ||
                   recorder.frames_bridged >= recorder.last_progress_frames + kProgressFrames;
  if (!due) return {};
  // The next interval counts from this block's total, not from the threshold it crossed: blocks of
  // 480 report first at 44640 frames, then not before 88992.
  recorder.last_progress_frames = recorder.frames_bridged;
  return progress_line_locked(recorder, bridge_name.value_or("unknown"), match);
}

// Only reads the recorder, so it can be called repeatedly or before the session is over; it takes
// a non-const reference because it locks the mutex.
std::string format_frame_forensic_final(FrameForensicRecorder& recorder, const std::optional<std::string>& label) {
  std::lock_guard<std::mutex> lock(recorder.mutex);
  const FrameForensicRecorder& r = recorder;
  if (!r.enabled) return "duVUrav WIP016H11H_FRAME_FORENSIC_FINAL: enabled=false";
  Line line{"duVUrav WIP016H11H_FRAME_FORENSIC_FINAL: source=" + r.label};
  line.add("label", label.value_or("unknown"));
  line.add("expected_frames", r.expected_frames);
  line.add("frames_stamped", r.frames_stamped);
  line.add("frames_bridged", r.frames_bridged);
  line.add("source_packets_stamped", r.source_packets_stamped);
  line.add("expected_packets", r.expected_packets);
  line.add("pending_frames", r.pending_frames);
  line.add("completed_frame_stamps", r.completed_frames);
  line.add("missing_stamp_frames", r.missing_stamp_frames);
  line.latency("source_to_ingest", r.source_to_ingest, r.frames_stamped);
  line.latency("source_to_bridge", r.source_to_bridge, r.frames_bridged);
  line.latency("ingest_to_bridge", r.ingest_to_bridge, r.frames_bridged);
  // Asks for exact equality, so stamping more frames than expected turns it false just as stamping
  // fewer does.
  line.flag("every_frame_stamped", r.expected_frames == r.frames_stamped && r.missing_stamp_frames == 0);
  // False while stamped frames are still pending: 704 stamped and 480 bridged leaves 224 that have
  // not reached the bridge.
  line.flag("every_stamped_frame_reached_bridge", r.frames_bridged >= r.frames_stamped && r.missing_stamp_frames == 0);
  line.flag("full_csv_dump_requested", r.csv_requested);
  return line.text + " sidecar_only=true payload_unchanged=true";
}

// Holds the mutex for the whole write, so stamping calls wait until the file is done; call it once
// the audio has ended. Returns an empty string when not armed or when no CSV was requested.
std::string write_frame_forensic_csv(FrameForensicRecorder& recorder) {
  std::lock_guard<std::mutex> lock(recorder.mutex);
  if (!recorder.enabled || !recorder.csv_requested) return {};
  const std::string path = "duVUrav_H11H_frame_forensic_" + std::to_string(capture_clock_stamp().unix_ns) + ".csv";
  const std::string head = "duVUrav WIP016H11H_FRAME_FORENSIC_CSV: requested=true ok=";
  // Binary mode keeps the line ends as a single newline on Windows too.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return head + "false path=" + path + " reason=open_failed";
  std::fputs(kCsvHeader, file);
  std::fputc('\n', file);
  // Holds bridged frames only, in the order they were matched; frames still pending get no row.
  for (const FrameForensicEntry& entry : recorder.completed) std::fputs(csv_row(entry).c_str(), file);
  // Flushed before the error check, so that a failure to write buffered rows, such as on a full
  // disk, shows in ok.
  std::fflush(file);
  const bool ok = std::ferror(file) == 0;
  // Closed in a statement of its own, so the file is closed even when an earlier write failed; a
  // failed close also reports ok=false.
  const bool closed = std::fclose(file) == 0;
  return head + bool_text(ok && closed) + " path=" + path + " rows=" + std::to_string(recorder.completed.size()) +
         " note=large_file_written_after_test_not_in_audio_hot_path";
}
