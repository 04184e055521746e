/*
 * Keeps the tone producer in step with real time, waits for the stream to finish, and writes the
 * start and progress lines. The producer calls pace_tone_frames after each block, which turns the
 * total sent so far into a deadline, and wait_tone_drain once after the last block, which polls
 * snapshots of the stream. No run state is kept between calls, so the caller passes the start time
 * and the totals each time.
 */
#include "sources/tone_pacing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <thread>

#include "core/log.h"

namespace {

constexpr uint64_t kPacketFrames = 352;
constexpr uint64_t kSampleRate = 44100;
constexpr int64_t kDrainPollNs = 10'000'000;
constexpr int64_t kDrainLimitNs = 8'000'000'000;

// Rounds to the nearest microsecond: one packet of 352 frames is 7981.859 us and gives 7982.
long long frames_us_rounded(uint64_t frames) {
  return std::llround(static_cast<double>(frames) * 1000000.0 / static_cast<double>(kSampleRate));
}

// The result is a reference, so the fallback is a static that outlives the call.
const std::string& label_or_unknown(const std::string& label) {
  static const std::string kUnknown = "unknown";
  return label.empty() ? kUnknown : label;
}

}  // namespace

// Both functions count from the steady clock's epoch, so a reading plus an offset is a valid
// deadline. A replacement clock must keep one time base for the two as well.
ToneClock steady_tone_clock() {
  return ToneClock{[] {
                     return std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                         .count();
                   },
                   [](int64_t deadline_ns) {
                     std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
                         std::chrono::nanoseconds(deadline_ns)));
                   }};
}

void log_tone_test_start(const std::string& graph_path, uint64_t total_tone_frames, uint64_t expected_packets,
                         uint64_t final_pad_frames, uint64_t profile_ahead_frames) {
  log_line(
      "duVUrav WIP016H11H_LOG_TIMESTAMP_POLICY: enabled=true scope=tx_log_and_tx_alac_log "
      "wall_clock=system_clock_ns monotonic=steady_clock_ns qpc=QueryPerformanceCounter_on_windows "
      "ntp64=unix_epoch_plus_2208988800 no_network_ntp_sync_performed=true existing_event_prefix_preserved=true");
  log_line("duVUrav WIP016H11H_1000HZ_100S_USER_PROMPT: test_started=true graph_path=" +
           label_or_unknown(graph_path) +
           " please_wait_seconds=100 do_not_press_stop_unless_you_want_interruption=true"
           " progress_lines_every_1s=true final_child_window_opens_automatically=true"
           " text_window_will_show_percent_remaining_packets_reservoir=true total_tone_frames=" +
           std::to_string(total_tone_frames) + " expected_type96_packets=" + std::to_string(expected_packets) +
           " final_zero_pad_frames=" + std::to_string(final_pad_frames) +
           " profile_ahead_frames=" + std::to_string(profile_ahead_frames));
}

std::string format_tone_test_progress(const ToneProgress& p) {
  // A total of 0 counts as complete, which avoids a division by zero.
  const double percent = p.total_frames == 0 ? 100.0
                                             : static_cast<double>(p.frames_sent) * 100.0 /
                                                   static_cast<double>(p.total_frames);
  // Rounded down, so the bar of 20 cells is full only at 100 percent; 99.9 percent shows 19. The
  // clamp keeps 20 - cells from wrapping when more than the total was sent.
  const auto cells = static_cast<size_t>(std::floor(std::clamp(percent, 0.0, 100.0) / 100.0 * 20.0));
  const uint64_t remaining = p.frames_sent < p.total_frames ? p.total_frames - p.frames_sent : 0;
  const long long remaining_us = frames_us_rounded(remaining);
  std::ostringstream out;
  out << std::fixed << std::setprecision(2);
  out << "duVUrav WIP016H11H_1000HZ_100S_PROGRESS: progress=[" << std::string(cells, '#')
      << std::string(20 - cells, '.') << "] percent=" << percent << " graph_path=" << label_or_unknown(p.graph_path)
      << " tone_frames=" << p.frames_sent << "/" << p.total_frames << " type96_packets=" << p.packets_sent << "/"
      << (p.total_frames + kPacketFrames - 1) / kPacketFrames
      << " elapsed_wall_us=" << (p.now_ns - p.start_ns) / 1000 << " elapsed_tone_us=" << frames_us_rounded(p.frames_sent)
      << " remaining_tone_us=" << remaining_us << " remaining_seconds=" << static_cast<double>(remaining_us) / 1e6
      << " reservoir_level_frames=" << p.reservoir_level_frames << " profile_ahead_frames=" << p.profile_ahead_frames
      << " pad_frames_so_far=" << p.pad_frames << " backpressure_retries=" << p.backpressure_retries
      << " human_prompt="
      << (p.done ? "finalizing_result_window" : "test_running_do_not_press_stop_result_window_opens_automatically")
      << " exact_100s_target=true type96_packet_frames=352";
  return out.str();
}

void pace_tone_frames(uint64_t frames_sent, uint64_t ahead_frames, int64_t start_ns, const ToneClock& clock) {
  // The first ahead_frames go out without a wait, which builds the lead, and the test keeps the
  // subtraction below from wrapping. A lead of 0 turns pacing off.
  if (ahead_frames == 0 || frames_sent <= ahead_frames) return;
  // With 3168 frames sent and a lead of 2816, 352 frames are due, 7981 us after the start. The
  // lost fraction stays under 1 us, because each deadline is worked out from the total and not
  // from the one before.
  const auto due_us = static_cast<int64_t>((frames_sent - ahead_frames) * 1000000 / kSampleRate);
  const int64_t deadline = start_ns + due_us * 1000;
  // A late producer does not sleep, so it sends block after block until it has its lead back.
  if (clock.now_ns() < deadline) clock.sleep_until_ns(deadline);
}

ToneDrain wait_tone_drain(StreamHandle& stream, uint64_t packet_target, uint64_t frame_target,
                          const std::atomic<bool>& stop, const ToneClock& clock) {
  // Once the sender counts packets, the last one has left only when it is
  // counted: an encoded packet the sender took off its queue but has not sent
  // yet would otherwise end the wait one packet short.
  auto reached = [&](const StreamHandleSnapshot& s) {
    if (s.rtp_packets > 0) return s.rtp_packets >= packet_target && s.sent_frames >= frame_target;
    return s.alac_encoded_packets >= packet_target && s.homepod_translated_frames >= frame_target;
  };
  ToneDrain drain;
  const int64_t start = clock.now_ns();
  while (stop.load() == 0) {
    const StreamHandleSnapshot s = snapshot_stream_handle(stream);
    // Reaching the counts is not enough: the cache and the send queue must be empty as well.
    if (reached(s) && s.ddr_cache_frames == 0 && s.send_queue_depth == 0) {
      drain.drained = true;
      break;
    }
    // Tested after the snapshot, so a stream found drained at the limit still counts as drained.
    if (clock.now_ns() - start >= kDrainLimitNs) break;
    clock.sleep_until_ns(clock.now_ns() + kDrainPollNs);
  }
  // Taken even when a stop kept the loop from running, so the caller gets real figures in each
  // case.
  drain.last = snapshot_stream_handle(stream);
  // After a stop or the time limit the run can still count as drained, if the targets are reached
  // and the send queue is empty. The cache level is not asked for here.
  drain.drained = drain.drained || (reached(drain.last) && drain.last.send_queue_depth == 0);
  drain.waited_us = static_cast<uint64_t>((clock.now_ns() - start) / 1000);
  return drain;
}
