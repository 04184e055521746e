// From RECORD to audio on the wire: the stream handle the session binds once
// the start gate passes sends encrypted RTP that the receiver emulator opens
// with the key it got in SETUP2, numbered from RECORD's RTP-Info, after the
// first time-sync packet; FFmpeg's decoder hears the tone in it, whole but
// where a feed the host starved made the sender's clock give audio up. A
// receiver that drops the connection after N packets makes the next
// /feedback fail hard.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>

#include "support/ffmpeg_alac.h"
#include "pipeline/latency_profile.h"
#include "support/pipeline_fixture.h"
#include "pipeline/source_stage_bridge.h"
#include "support/tone_judge.h"
#include "platform/process_signals.h"
#include "support/udp_peer_fixture.h"
#include "session/feedback_request.h"
#include "session/rtp_start.h"
#include "session/soft_flush.h"
#include "session/stream_reanchor.h"
#include "session/teardown.h"
#include "support/session_emulator_support.h"
#include "session_rtp_judge.h"
#include "support/host_stall_witness.h"
#include "support/stalled_cuts.h"
#include "support/starvation_report.h"
#include "support/thread_timer.h"

using namespace std::chrono_literals;

namespace {

// A session connected to the emulator through SETUP/RECORD, whose handle the
// gate bound. The handle outlives the session, which closes it as the
// borrower of its control socket.
struct StreamingSession {
  explicit StreamingSession(const std::vector<std::string>& knobs = {}, const StreamContract& contract = {})
      : peer(knobs) {
    if (!peer.connected) return;
    result = setup_record_current_session(peer.session, peer.receiver, contract, peer.lines);
    start_streaming_live_owned(peer.session, result, peer.lines, h);
  }
  StreamHandle h;
  ConnectedEmulator peer;
  SetupRecordResult result;
};

// How long the calling thread has stood ready to run while the host gave it no
// core, in ns.
int64_t own_run_queue_wait_ns() {
  const auto times = duv_test::read_thread_times(getpid(), duv_test::this_thread_id());
  return times ? static_cast<int64_t>(times->waited_ns) : 0;
}

// A 1 kHz tone from a live source, paced by the bridge that pushes it block
// by block into the handle; returns when the bridge has pushed the last block,
// with the bridge thread's own run-queue wait in `bridge_starved_ns`.
void play_live_tone(StreamHandle& h, uint64_t frames, int64_t* bridge_starved_ns = nullptr) {
  SourceReservoir reservoir;
  configure_source_reservoir(reservoir, plan_profile_initial_cache(1, SourceKind::TestTone, 352));
  for (uint64_t first = 0; first < frames; first += 441) {
    submit_pcm_to_reservoir(reservoir, pipeline_test::tone_block(first, 441));
  }
  reservoir.producer_done.exchange(true);
  StopFlag stop;
  std::thread pump([&] {
    const ThreadFaultStack fault_stack;
    const int64_t waited_before = own_run_queue_wait_ns();
    run_graph_source_stage_bridge(reservoir, h, 352, 0, stop);
    if (bridge_starved_ns != nullptr) *bridge_starved_ns = own_run_queue_wait_ns() - waited_before;
  });
  pump.join();
}

// What kept the threads that feed the sender from running while a live tone
// played, from `from_ns` to `to_ns` on the steady clock: the bridge's own
// wait for a core, that of the stream handle's threads named in
// `stream_threads`, and the host's stalls, which held every thread though
// none stood ready to run. The sender's clock gives up audio that comes later
// than the receiver's latency; these are what may make it that late.
struct FeedStarvation {
  int64_t bridge_ns = 0;
  int64_t stream_ns = 0;
  const char* stream_threads = "";
  int64_t from_ns = 0;
  int64_t to_ns = 0;

  [[nodiscard]] int64_t total_ns() const {
    return bridge_ns + stream_ns + duv_test::host_stalled_ns(from_ns, to_ns);
  }
  [[nodiscard]] std::string text(StreamHandle& h) const {
    return "run-queue wait: bridge " + std::to_string(bridge_ns / 1'000'000) + " ms, " + stream_threads + " " +
           std::to_string(stream_ns / 1'000'000) + " ms; " + duv_test::host_stalls_text(from_ns, to_ns) + "; " +
           duv_test::starvation_report(h);
  }
};

// The audio the sender's clock has given up so far, in frames.
uint64_t clock_given_up_frames(StreamHandle& h) {
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.rtp_pacing_given_up_frames;
}

// The receiver decoded the generated tone frame for frame but for cuts where
// the sender's clock gave audio up: each cut skips frames of the tone, no more
// in all than the clock gave up, and the clock gave up no more than the
// feed's starvation explains (each give-up truncates its frames). On a host
// that kept the feed running nothing is given up and the tone arrives whole.
void expect_tone_whole_but_for_starved_cuts(const std::vector<int16_t>& received, uint64_t tone_frames,
                                            StreamHandle& h, const FeedStarvation& starved) {
  uint64_t given_up = 0, resets = 0;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    given_up = h.rtp_pacing_given_up_frames;
    resets = h.rtp_pacing_reset_events;
  }
  const std::string why = "the sender's clock gave up " + std::to_string(given_up) + " frames in " +
                          std::to_string(resets) + " resets; " + starved.text(h);
  const duv_test::CutMatch match =
      duv_test::match_with_cuts(received, pipeline_test::tone_block(0, tone_frames), given_up);
  EXPECT_EQ(match.departs_at, UINT64_MAX) << "the received tone departs from the generated at frame "
                                          << match.departs_at << "; " << why;
  uint64_t cut = 0;
  for (const duv_test::AudioCut& c : match.cuts) cut += c.skipped;
  EXPECT_LE(cut, given_up) << match.cuts.size() << " cuts; " << why;
  EXPECT_LE(given_up, rtp_frames_in_ns(starved.total_ns()) + resets) << why;
  if (!match.cuts.empty()) {
    std::cout << "[ measured ] " << cut << " frames cut in " << match.cuts.size() << " cuts; " << why << "\n";
  }
}

TEST(SessionRtp, ALiveToneReachesTheReceiverFromRecordsPositionThenTearsDown) {
  const ShortRtspTimeout timeout;
  StreamingSession streaming;
  ASSERT_EQ(streaming.peer.session.control_socket_borrower, &streaming.h) << streaming.peer.lines;
  auto& [emulator, receiver, session, lines, connected] = streaming.peer;
  StreamHandle& h = streaming.h;
  const SetupRecordResult& result = streaming.result;
  ASSERT_TRUE(h.sender_enabled) << lines;
  ASSERT_TRUE(h.alac_encoder->available) << h.alac_encoder->last_error;

  constexpr uint64_t kFrames = 44100;
  FeedStarvation starved{0, 0, "translator, worker and sender", duv_test::host_stall_clock_ns(), 0};
  const std::vector<pid_t> threads_before_tone = duv_test::thread_ids();  // the tone starts the handle's threads
  play_live_tone(h, kFrames, &starved.bridge_ns);
  // The live cache may keep its last few packets, and it drops the audio the
  // sender's clock gave up.
  const uint64_t kept_packets = (kFrames - std::min(kFrames, clock_given_up_frames(h))) / 352;
  const size_t sent_floor = kept_packets > 10 ? kept_packets - 10 : 1;
  const auto rtp = emulator.wait_events({"\"event\": \"rtp\""}, sent_floor);
  starved.stream_ns = duv_test::run_queue_wait_of_threads_since(threads_before_tone);
  starved.to_ns = duv_test::host_stall_clock_ns();
  ASSERT_GE(rtp.size(), sent_floor);
  expect_numbered_from_record(rtp, result);
  expect_first_sync_before_audio(emulator, rtp, result);

  std::vector<std::vector<uint8_t>> payloads;
  for (const std::string& line : rtp) payloads.push_back(json_hex_field(line, "payload_hex"));
  const ffmpeg_alac::DecodeResult decoded =
      ffmpeg_alac::decode(ffmpeg_alac::atom_wrapped_cookie(pipeline_test::cookie_of(h)), payloads);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  ASSERT_EQ(decoded.pcm.size(), payloads.size() * 704);
  const playback_test::ToneJudgement tone = playback_test::judge_tone(decoded.pcm);
  EXPECT_NEAR(tone.frequency_hz, 1000.0, 12.0) << duv_test::starvation_report(h);
  expect_tone_whole_but_for_starved_cuts(decoded.pcm, kFrames, h, starved);

  // Teardown closes the handle that borrows the control socket first, then
  // the receiver sees TEARDOWN.
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(session, down)) << down;
  EXPECT_EQ(session.control_socket_borrower, nullptr);
  EXPECT_EQ(emulator.wait_events({"\"event\": \"teardown\""}).size(), 1u);
  std::lock_guard<std::mutex> lock(h.mutex);
  EXPECT_TRUE(h.closed);
  EXPECT_FALSE(h.sender_thread.joinable());
}

TEST(SessionRtp, AReceiverThatDropsTheConnectionMakesTheNextFeedbackFailHard) {
  const ShortRtspTimeout timeout;
  StreamingSession streaming({"--drop-after-rtp", "40"});
  ASSERT_EQ(streaming.peer.session.control_socket_borrower, &streaming.h) << streaming.peer.lines;
  auto& [emulator, receiver, session, lines, connected] = streaming.peer;
  StreamHandle& h = streaming.h;
  const SetupRecordResult& result = streaming.result;
  rtp_test::produce_packets(h, 40);
  const auto rtp = emulator.wait_events({"\"event\": \"rtp\""}, 40);
  ASSERT_EQ(rtp.size(), 40u);
  expect_numbered_from_record(rtp, result);
  expect_first_sync_before_audio(emulator, rtp, result);

  // The receiver dropped the control connection after the 40th packet.
  ASSERT_EQ(emulator.wait_events({"\"event\": \"dropped_after_rtp\""}).size(), 1u);
  std::string live;
  EXPECT_FALSE(send_feedback(session, live));
  EXPECT_TRUE(contains(live, "hard_dead=true phase=Recovering")) << live;
  // The handle borrows the control socket: teardown closes it before that socket.
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(session, down));
  EXPECT_EQ(session.control_socket_borrower, nullptr);
  std::lock_guard<std::mutex> lock(h.mutex);
  EXPECT_TRUE(h.closed);
  EXPECT_FALSE(h.sender_thread.joinable());
}

// The most datagrams that arrived within any `window_ns`, by the receiver's stamps.
size_t most_arrivals_within(const std::vector<std::string>& rtp, int64_t window_ns) {
  std::vector<int64_t> arrivals;
  for (const std::string& line : rtp) arrivals.push_back(json_field(line, "arrival_ns"));
  std::sort(arrivals.begin(), arrivals.end());
  size_t most = 0;
  for (size_t first = 0, last = 0; last < arrivals.size(); ++last) {
    while (arrivals[last] - arrivals[first] >= window_ns) ++first;
    most = std::max(most, last - first + 1);
  }
  return most;
}

// The sender's thread loses the CPU for 900 ms in the middle of a live tone,
// against a receiver that keeps the kernel's default socket queue (about
// 200 KB) and the half second of latency every profile announces. What fell
// due meanwhile is won back at four times real time instead of in one burst,
// so the receiver's queue drops none of it and every packet arrives in order;
// the clock gives up once, what lies beyond the half second. A host that
// starves the sender, or the bridge so that the sender waits for audio, makes
// the audio later still: the clock may give up that much more, and no more.
TEST(SessionRtp, AStalledSenderCatchesUpWithoutOverrunningADefaultReceiveQueue) {
  const ShortRtspTimeout timeout;
  static constexpr int64_t kStallNs = 900'000'000;
  std::atomic<int> waits{0};                     // outlives the handle whose sender counts here
  std::atomic<int64_t> sender_starved_ns{0};     // the sender thread's own run-queue wait, read at each wait
  StreamContract contract;
  contract.latency_min_frames = latency_profile_setup_latency_min(1);
  StreamingSession streaming({"--default-receive-queue"}, contract);
  ASSERT_EQ(streaming.peer.session.control_socket_borrower, &streaming.h) << streaming.peer.lines;
  auto& [emulator, receiver, session, lines, connected] = streaming.peer;
  StreamHandle& h = streaming.h;
  {
    // Set before the first packet starts the sender: its 150th wait holds the
    // thread 900 ms past its deadline, as a scheduler that starves it would.
    std::lock_guard<std::mutex> lock(h.mutex);
    h.sender_clock.wait_until_ns = [&waits, &sender_starved_ns](int64_t target) {
      wait_until_steady_ns(target);
      if (++waits == 150) std::this_thread::sleep_for(std::chrono::nanoseconds(kStallNs));
      sender_starved_ns = own_run_queue_wait_ns();
    };
  }
  FeedStarvation feed{0, 0, "sender", duv_test::host_stall_clock_ns(), 0};
  play_live_tone(h, 4 * 44100, &feed.bridge_ns);
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(session, down)) << down;  // closes the handle once it has sent all it holds
  feed.stream_ns = sender_starved_ns;
  feed.to_ns = duv_test::host_stall_clock_ns();
  const int64_t starved_ns = feed.total_ns();
  const std::string starved = feed.text(h);
  ASSERT_GE(waits.load(), 150) << starved;
  // The latency the receiver was asked to keep, as it heard it at SETUP2:
  // the lateness it can still play, so the most a sound clock keeps.
  const std::vector<std::string> setup2 = emulator.events({"\"event\": \"setup2\""});
  ASSERT_EQ(setup2.size(), 1u);
  const int64_t receiver_latency_ns = json_field(setup2[0], "latencyMin") * 1'000'000'000 / 44100;
  ASSERT_GT(receiver_latency_ns, 0) << setup2[0];
  uint64_t sent = 0;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    sent = h.packets_sent;
    EXPECT_GE(h.rtp_pacing_reset_events, 1u) << "the stall outlasted the half second the receiver keeps";
    // A later reset needs the audio at least a packet later than the catch-up
    // schedule: only starvation or a stalled host makes it.
    if (starved_ns < rtp_packet_duration_ns(352, 0.0)) {
      EXPECT_EQ(h.rtp_pacing_reset_events, 1u) << starved;
    }
    // The stall gives up what lies beyond the receiver's latency, less the
    // packet it held; each reset truncates its frames. A clock that kept less
    // lateness than the receiver plays gives up audio the receiver had time for.
    const int64_t stall_given_up_ns = kStallNs - rtp_packet_duration_ns(352, 0.0) - receiver_latency_ns;
    EXPECT_LE(h.rtp_pacing_given_up_frames,
              rtp_frames_in_ns(stall_given_up_ns + starved_ns) + h.rtp_pacing_reset_events)
        << starved;
  }
  const auto rtp = emulator.wait_events({"\"event\": \"rtp\""}, sent);
  ASSERT_FALSE(rtp.empty());
  const int64_t socket_drops = json_field(rtp.back(), "socket_drops");
  const size_t most_in_10ms = most_arrivals_within(rtp, 10'000'000);
  const size_t most_in_100ms = most_arrivals_within(rtp, 100'000'000);
  EXPECT_EQ(socket_drops, 0) << "most datagrams within 10 ms: " << most_in_10ms << "; " << starved;
  EXPECT_EQ(rtp.size(), sent);
  expect_numbered_from_record(rtp, streaming.result);
  // At four times real time a packet leaves every 2 ms: fifty in 100 ms, with
  // the stalled packet and the one after it, which leave together, and a few
  // that a late wake-up of the sender sends close behind their predecessor.
  EXPECT_LE(most_in_100ms, 56u) << "most datagrams within 10 ms: " << most_in_10ms << "; " << starved;
  std::cout << "[ measured ] after a 900 ms sender stall: socket_drops=" << socket_drops
            << " most_datagrams_within_10ms=" << most_in_10ms << " most_datagrams_within_100ms=" << most_in_100ms
            << " datagrams=" << rtp.size() << " " << starved << "\n";
}

// A soft re-anchor in a playing stream, with the receiver's answer to FLUSH
// deciding what reaches the wire next. Packets queued while the sender is
// paused are numbered from the announced position: after a 2xx they go out,
// the first with the marker, and the next one queued after the finish carries
// the marker again; after a refused or unanswered FLUSH they are dropped and
// the stream goes on from where the numbering stands, without the marker.
struct FlushCase {
  const char* name;
  std::vector<std::string> knobs;
  bool ok;
};

class FlushThenRtpConcurrency : public testing::TestWithParam<FlushCase> {};

TEST_P(FlushThenRtpConcurrency, TheAudioAfterTheFlushFollowsTheReceiversAnswer) {
  const ShortRtspTimeout timeout;
  StreamingSession streaming(GetParam().knobs);
  ASSERT_EQ(streaming.peer.session.control_socket_borrower, &streaming.h) << streaming.peer.lines;
  auto& [emulator, receiver, session, lines, connected] = streaming.peer;
  StreamHandle& h = streaming.h;
  const SetupRecordResult& result = streaming.result;
  rtp_test::produce_packets(h, 20);
  ASSERT_TRUE(duv_test::wait_until(
      [&] {
        std::lock_guard<std::mutex> lock(h.mutex);
        return h.packets_sent == 20;
      },
      10s));

  uint16_t seq = 0;
  uint32_t rtptime = 0;
  ASSERT_TRUE(prepare_soft_rtp_reanchor(h, seq, rtptime, "test_reanchor"));
  EXPECT_EQ(seq, static_cast<uint16_t>(result.first_rtp_seq + 20));
  EXPECT_EQ(rtptime, static_cast<uint32_t>(result.first_rtp_timestamp + 20 * 352));
  rtp_test::produce_packets(h, 5);  // the packet builder goes on while the sender is paused
  std::string live;
  const bool ok = send_soft_flush_reanchor(session, seq, rtptime, live);
  EXPECT_EQ(ok, GetParam().ok) << live;
  finish_soft_rtp_reanchor(h, ok, "test_reanchor");
  rtp_test::produce_packets(h, 5);
  EXPECT_EQ(session.phase, ok ? SerializerPhase::Streaming : SerializerPhase::Recovering);
  const std::string rtp_info = "seq=" + std::to_string(seq) + ";rtptime=" + std::to_string(rtptime);
  EXPECT_EQ(emulator.wait_events({"\"event\": \"flush\"", "\"rtp_info\": \"" + rtp_info + "\""}).size(), 1u);

  const size_t expected_total = ok ? 30 : 25;
  ASSERT_EQ(emulator.wait_events({"\"event\": \"rtp\""}, expected_total).size(), expected_total);
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(session, down)) << down;  // closes the handle: nothing is left queued
  const auto rtp = emulator.events({"\"event\": \"rtp\""});
  ASSERT_EQ(rtp.size(), expected_total);
  expect_numbered_from_record({rtp.begin(), rtp.begin() + 20}, result);
  const uint16_t first_after = ok ? seq : static_cast<uint16_t>(seq + 5);
  for (size_t i = 20; i < rtp.size(); ++i) {
    const auto offset = static_cast<uint16_t>(first_after - seq + (i - 20));
    EXPECT_EQ(json_field(rtp[i], "seq"), static_cast<uint16_t>(seq + offset)) << i;
    EXPECT_EQ(json_field(rtp[i], "rtp_ts"), static_cast<uint32_t>(rtptime + 352u * offset)) << i;
    const bool marked = ok && (offset == 0 || offset == 5);
    EXPECT_EQ(rtp[i].find("\"marker\": true") != std::string::npos, marked) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Emulator, FlushThenRtpConcurrency,
                         testing::Values(FlushCase{"ok", {}, true},
                                         FlushCase{"status_454", {"--status", "flush=454"}, false},
                                         FlushCase{"no_answer", {"--close", "flush"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
