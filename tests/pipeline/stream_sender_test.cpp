// The packet clock and the sender thread, stepped by a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "pipeline/stream_time_sync.h"
#include "rtp/rtx_cache_global.h"
#include "rtp/time_sync.h"
#include "support/udp_peer_fixture.h"
#include "rtp/udp_receive.h"
#include "support/live_capture_sim.h"
#include "support/stepped_sender_clock.h"

namespace {

constexpr int64_t kD = 7'981'859;  // one 352-frame packet at 0 ppm

TEST(RtpPacketDuration, NominalAndCorrectedAndNeverZero) {
  EXPECT_EQ(rtp_packet_duration_ns(352, 0.0), kD);
  EXPECT_EQ(rtp_packet_duration_ns(352, 10.0), static_cast<int64_t>(352e9 / 44100 * 1.00001));
  EXPECT_EQ(rtp_packet_duration_ns(0, 0.0), 1);
}

struct PacingCase {
  const char* name;
  int64_t taken_after_deadline_ns;
  bool reset;
  int64_t slot_after_deadline_ns;  // where the second packet's slot lies, from its deadline
};

class RtpPacingCatchUp : public testing::TestWithParam<PacingCase> {};

// A late packet keeps its slot on the anchored schedule and leaves at once;
// only lateness beyond the receiver's latency (half a second by default) is
// given up, by moving the anchor.
TEST_P(RtpPacingCatchUp, LateKeepsTheScheduleUpToTheReceiversLatencyBehind) {
  RtpPacingState s;
  int64_t t0 = 5'000'000'000;
  RtpPacingStep first = step_rtp_packet_clock(s, 100, 352, 0.0, t0);
  EXPECT_EQ(first.target_ns, t0);
  EXPECT_FALSE(first.reset);
  int64_t now = t0 + kD + GetParam().taken_after_deadline_ns;
  RtpPacingStep second = step_rtp_packet_clock(s, 452, 352, 0.0, now);
  EXPECT_EQ(second.reset, GetParam().reset);
  EXPECT_EQ(second.slot_ns, t0 + kD + GetParam().slot_after_deadline_ns);
  EXPECT_EQ(second.given_up_ns, GetParam().slot_after_deadline_ns);
  EXPECT_LE(second.target_ns, std::max(now, second.slot_ns)) << "a packet that fell due waits for nothing";
  EXPECT_EQ(s.next_deadline_ns, second.slot_ns + kD);
}

INSTANTIATE_TEST_SUITE_P(Cases, RtpPacingCatchUp,
                         testing::Values(PacingCase{"on_time", 0, false, 0},
                                         PacingCase{"late_24ms", 24'000'000, false, 0},
                                         PacingCase{"late_half_a_second", 500'000'000, false, 0},
                                         PacingCase{"late_900ms", 900'000'000, true, 400'000'000}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StallCase {
  const char* name;
  uint32_t receiver_latency_frames;
  int64_t stall_ns;
  int64_t given_up_ns;
};

class RtpPacingStall : public testing::TestWithParam<StallCase> {};

// A sender that sends each packet at its target and stalls once: what fell due
// meanwhile leaves at four times real time, never faster and never ahead of
// its slot, until the clock is on schedule again; only lateness beyond the
// receiver's latency is given up.
TEST_P(RtpPacingStall, AStallIsWonBackAtFourTimesRealTime) {
  RtpPacingState s;
  s.max_lateness_ns = rtp_max_lateness_ns(GetParam().receiver_latency_frames);
  int64_t now = 5'000'000'000;
  int64_t last_sent = 0;
  int64_t given_up = 0;
  size_t caught_up_at = 0;
  for (size_t i = 0; i < 1000; ++i) {
    if (i == 10) now += GetParam().stall_ns;
    const RtpPacingStep step = step_rtp_packet_clock(s, static_cast<uint32_t>(i * 352), 352, 0.0, now);
    given_up += step.given_up_ns;
    ASSERT_GE(step.target_ns, step.slot_ns) << i;
    now = std::max(now, step.target_ns);
    if (i > 10) {
      ASSERT_GE(now - last_sent, kD / 4) << i;
    }
    ASSERT_LE(now - step.slot_ns, s.max_lateness_ns) << i;
    if (i > 10 && caught_up_at == 0 && now == step.slot_ns) caught_up_at = i;
    last_sent = now;
  }
  EXPECT_EQ(given_up, GetParam().given_up_ns);
  // The first packet after the stall leaves that late; each one after it wins
  // back three quarters of a packet.
  const int64_t kept = GetParam().stall_ns - kD - GetParam().given_up_ns;
  const int64_t won_per_packet = kD - kD / 4;
  EXPECT_EQ(caught_up_at, 10 + static_cast<size_t>((kept + won_per_packet - 1) / won_per_packet));
}

INSTANTIATE_TEST_SUITE_P(Cases, RtpPacingStall,
                         testing::Values(StallCase{"stall_100ms", 22050, 100'000'000, 0},
                                         StallCase{"stall_900ms_half_second_latency", 22050, 900'000'000,
                                                   400'000'000 - kD},
                                         StallCase{"stall_900ms_two_second_latency", 88200, 900'000'000, 0},
                                         StallCase{"stall_3s_two_second_latency", 88200, 3'000'000'000,
                                                   1'000'000'000 - kD}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RtpPacingLimits, TheReceiversLatencyBoundsTheLatenessAndFramesCountWhole) {
  EXPECT_EQ(rtp_max_lateness_ns(22050), 500'000'000);
  EXPECT_EQ(rtp_max_lateness_ns(0), 500'000'000);
  EXPECT_EQ(rtp_max_lateness_ns(88200), 2'000'000'000);
  EXPECT_EQ(rtp_frames_in_ns(1'000'000'000), 44100u);
  EXPECT_EQ(rtp_frames_in_ns(kD), 351u);  // truncated: kD itself is truncated
  EXPECT_EQ(rtp_frames_in_ns(-5), 0u);
}

TEST(RtpPacingLateness, AboveFifteenHundredMicrosecondsIsLate) {
  EXPECT_EQ(rtp_send_lateness_us(1000, 500), 0u);
  EXPECT_EQ(rtp_send_lateness_us(0, 1'500'000), 1500u);
  EXPECT_EQ(rtp_send_lateness_us(0, 1'501'000), 1501u);
  EXPECT_GT(1501u, kLateEventThresholdUs);
}

// A handle sending to a socket of the test's own on loopback.
struct PacedHandle : testing::Test {
  SteppedSenderClock fake;
  StreamHandle h;
  int sink = kInvalidSocket;
  uint16_t sink_port = 0;
  void SetUp() override {
    reset_rtx_cache();
    ASSERT_TRUE(open_udp_socket(sink, sink_port, UdpSocketRole::Control, 0));
    h.sender_clock = fake.clock();
    rtp_test::bind_loopback_handle(h, sink_port, 0, kInvalidSocket, 0);
  }
  void TearDown() override {
    (void)close_stream_handle(h);
    close_socket_if_open(sink);
  }
  std::vector<int64_t> waits() {
    std::lock_guard<std::mutex> lock(fake.mutex);
    return fake.waits;
  }
  // Time-sync packets go to a control socket of the test's own.
  int control_sink = kInvalidSocket, control_socket = kInvalidSocket;
  void arm_time_sync() {
    uint16_t control_sink_port = 0, local_control_port = 0;
    ASSERT_TRUE(open_udp_socket(control_sink, control_sink_port, UdpSocketRole::Control, 0));
    ASSERT_TRUE(open_control_udp_socket(control_socket, local_control_port, 0));
    std::lock_guard<std::mutex> lock(h.mutex);
    h.control_destination = "127.0.0.1";
    h.control_port = control_sink_port;
    h.control_socket = control_socket;
    h.local_control_port = local_control_port;
    h.periodic_pt84_armed = true;
  }
  // The RTP timestamps of the time-sync packets sent, once the handle is closed.
  std::vector<uint32_t> time_sync_timestamps() {
    std::vector<uint32_t> out;
    while (wait_udp_readable(control_sink, 200)) {
      std::optional<UdpDatagram> d = read_udp_datagram(control_sink, 64);
      if (!d || d->bytes.size() != 20) break;
      out.push_back((uint32_t{d->bytes[4]} << 24) | (d->bytes[5] << 16) | (d->bytes[6] << 8) | d->bytes[7]);
    }
    return out;
  }
  void close_time_sync() {
    close_socket_if_open(control_socket);
    close_socket_if_open(control_sink);
  }
};

TEST_F(PacedHandle, DeadlinesAddUpFromTheFirstSendAndStopDrainsTheQueue) {
  rtp_test::produce_packets(h, 300);
  ASSERT_TRUE(close_stream_handle(h));
  EXPECT_EQ(h.packets_sent, 300u);
  std::vector<int64_t> w = waits();
  ASSERT_EQ(w.size(), 300u);
  for (size_t i = 0; i < w.size(); ++i) ASSERT_EQ(w[i], w[0] + static_cast<int64_t>(i) * kD) << i;
  EXPECT_EQ(h.rtp_pacing_late_events, 0u);
  EXPECT_EQ(snapshot_rtx_cache_stats().inserts, 300u);
  std::string report = format_rtp_packet_clock_report(h, "zeVAdez RTP EGRESS FINAL");
  EXPECT_NE(report.find(" packets=300 "), std::string::npos);
  EXPECT_NE(report.find(" seq_gap_count=0 timestamp_gap_count=0 "), std::string::npos);
  EXPECT_NE(report.find(" jitter_ticks=0.000 "), std::string::npos) << report;
  EXPECT_TRUE(h.proof.m1);
  EXPECT_TRUE(h.proof.m2);
  EXPECT_EQ(h.proof.m2_text.rfind("FIRST_ENCRYPTED_RTP_ALAC_UDP_SENT seq=", 0), 0u);
}

TEST_F(PacedHandle, LateSendsAreCountedAndStallsAreWonBackOnTheAnchoredSchedule) {
  // Sixteen stalls of 40 ms (five packets each) in 400 packets: each is won
  // back at four times real time, never as a burst, so the last packet leaves
  // on the first one's schedule and the source-to-wire delay does not grow.
  fake.overshoot = {{5, 1'500'000}, {6, 1'501'000}};
  for (size_t i = 0; i < 16; ++i) fake.overshoot[20 + 20 * i] = 40'000'000;
  rtp_test::produce_packets(h, 400);
  ASSERT_TRUE(close_stream_handle(h));
  EXPECT_EQ(h.packets_sent, 400u);
  EXPECT_EQ(h.rtp_pacing_reset_events, 0u);
  EXPECT_EQ(h.rtp_pacing_given_up_frames, 0u);
  EXPECT_EQ(h.rtp_pacing_max_late_us, 40'000u);
  std::vector<int64_t> w = waits();
  ASSERT_EQ(w.size(), 400u);
  std::lock_guard<std::mutex> lock(fake.mutex);
  for (size_t i = 0; i < w.size(); ++i) ASSERT_GE(w[i], w[0] + static_cast<int64_t>(i) * kD) << "ahead of its slot " << i;
  // A packet is sent when its wait ends; the next wait begins then. The packet
  // after a stalled one leaves with it, every later one a quarter packet on.
  for (size_t i = 2; i < w.size(); ++i) {
    if (fake.overshoot.contains(i - 1)) continue;
    const int64_t sent = std::max(w[i], fake.asked_at[i]), sent_before = std::max(w[i - 1], fake.asked_at[i - 1]);
    ASSERT_GE(sent - sent_before, kD / 4) << i;
  }
  EXPECT_EQ(fake.now, w[0] + 399 * kD) << "the last packet left late";
}

struct GiveUpCase {
  const char* name;
  uint32_t receiver_latency_frames;
  uint64_t resets;
  uint64_t given_up_frames;
};

class PacedHandleGiveUp : public PacedHandle, public testing::WithParamInterface<GiveUpCase> {};

// A 900 ms stall at the eleventh packet: a receiver that keeps half a second
// can no longer play what lies beyond it, which the clock gives up and counts
// in frames for the live worker; one that keeps two seconds loses nothing.
// Either way the rest is won back and the last packet leaves on schedule.
TEST_P(PacedHandleGiveUp, AStallBeyondTheReceiversLatencyGivesUpOnlyTheExcess) {
  h.pacing.max_lateness_ns = rtp_max_lateness_ns(GetParam().receiver_latency_frames);
  fake.overshoot = {{10, 900'000'000}};
  rtp_test::produce_packets(h, 400);
  ASSERT_TRUE(close_stream_handle(h));
  EXPECT_EQ(h.packets_sent, 400u);
  EXPECT_EQ(h.rtp_pacing_reset_events, GetParam().resets);
  EXPECT_EQ(h.rtp_pacing_given_up_frames, GetParam().given_up_frames);
  std::vector<int64_t> w = waits();
  ASSERT_EQ(w.size(), 400u);
  const int64_t given_up_ns = w[11] - (w[0] + 11 * kD);
  EXPECT_NEAR(static_cast<double>(rtp_frames_in_ns(given_up_ns)), static_cast<double>(GetParam().given_up_frames), 1.0);
  for (size_t i = 12; i < w.size(); ++i) ASSERT_GE(w[i] - w[i - 1], kD / 4) << i;
  std::lock_guard<std::mutex> lock(fake.mutex);
  EXPECT_EQ(fake.now, w[11] + 388 * kD) << "the kept lateness was not won back";
}

// 900 ms less the packet the stall held, less the half second kept.
INSTANTIATE_TEST_SUITE_P(Cases, PacedHandleGiveUp,
                         testing::Values(GiveUpCase{"half_second_latency", 22050, 1, rtp_frames_in_ns(400'000'000 - kD)},
                                         GiveUpCase{"two_second_latency", 88200, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PacedHandle, BufferedStreamPrerollRunsAtTheBurstRateThenRejoinsTheClock) {
  h.stream_type = 103;
  h.t103_preroll_frames = 352800;
  h.t103_burst_rate_x1000 = 3000;
  rtp_test::produce_packets(h, 1006);
  ASSERT_TRUE(close_stream_handle(h));
  std::vector<int64_t> w = waits();
  ASSERT_EQ(w.size(), 1006u);
  constexpr int64_t kBurst = kD * 1000 / 3000;
  EXPECT_EQ(kBurst, 2'660'619);
  for (size_t i = 1; i < 1003; ++i) ASSERT_EQ(w[i] - w[i - 1], kBurst) << i;
  EXPECT_EQ(w[1003], w[0] + 1003 * kD);
  EXPECT_EQ(h.preroll_frames_sent, 1003u * 352);
}

// Each datagram is in the retransmit cache while it is on its way, and stays
// there when its send failed: the receiver will ask for exactly that one.
TEST_F(PacedHandle, ADatagramIsCachedBeforeItLeavesAndStaysWhenItsSendFailed) {
  std::vector<bool> cached_while_sent;  // the sender thread's own until the close
  h.data_send = [&cached_while_sent](const std::string& address, uint16_t port, int socket,
                                     std::span<const uint8_t> datagram, UdpSendReport* report) -> int64_t {
    const uint16_t sequence = static_cast<uint16_t>(datagram[2] << 8 | datagram[3]);
    cached_while_sent.push_back(is_rtx_packet_cached(sequence));
    if (cached_while_sent.size() % 3 == 0) return -1;
    return send_udp_datagram(address, port, socket, datagram, report);
  };
  const uint16_t first = h.next_sequence;
  rtp_test::produce_packets(h, 30);
  ASSERT_TRUE(close_stream_handle(h));
  EXPECT_EQ(cached_while_sent, std::vector<bool>(30, true));
  EXPECT_EQ(h.packets_sent, 20u);
  EXPECT_EQ(h.send_failures, 10u);
  const RtxCacheStats s = snapshot_rtx_cache_stats();
  EXPECT_EQ(s.inserts, 30u);
  EXPECT_EQ(s.depth, 30u);
  for (uint16_t i = 0; i < 30; ++i) EXPECT_TRUE(is_rtx_packet_cached(static_cast<uint16_t>(first + i))) << i;
}

TEST_F(PacedHandle, AClosedHandleNeverStartsAnotherSender) {
  rtp_test::produce_packets(h, 3);
  ASSERT_TRUE(close_stream_handle(h));
  EXPECT_EQ(h.packets_sent, 3u);
  rtp_test::produce_packets(h, 2);
  std::lock_guard<std::mutex> lock(h.mutex);
  EXPECT_FALSE(h.sender_thread.joinable());
  EXPECT_FALSE(h.sender_running);
  EXPECT_EQ(h.packet_queue.size(), 2u);
}

TEST_F(PacedHandle, ASenderThatDiedLeavesABoundedQueue) {
  h.sender_clock.wait_until_ns = [](int64_t) { throw std::runtime_error("clock failed"); };
  rtp_test::produce_packets(h, 1);
  ASSERT_TRUE(duv_test::wait_until(
      [&] {
        std::lock_guard<std::mutex> lock(h.mutex);
        return !h.sender_running;
      },
      std::chrono::seconds(5)));
  rtp_test::produce_packets(h, 1100);
  std::lock_guard<std::mutex> lock(h.mutex);
  EXPECT_EQ(h.packet_queue.size(), 1024u);
  EXPECT_EQ(h.unsent_packets_dropped, 1100u - 1024u);
}

TEST_F(PacedHandle, PausedSenderStopsAtOnceAndKeepsItsQueue) {
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.sender_paused = true;
  }
  rtp_test::produce_packets(h, 5);
  ASSERT_TRUE(close_stream_handle(h));
  EXPECT_EQ(h.packets_sent, 0u);
  EXPECT_EQ(h.packet_queue.size(), 5u);
}

TEST_F(PacedHandle, TimeSyncGoesWithTheFirstPacketAndThenEvery126th) {
  arm_time_sync();
  uint32_t first_ts = h.next_timestamp;
  rtp_test::produce_packets(h, 253);
  ASSERT_TRUE(close_stream_handle(h));
  EXPECT_EQ(h.time_sync_packets_sent, 3u);
  EXPECT_EQ(time_sync_timestamps(), (std::vector<uint32_t>{first_ts, first_ts + 352 * 126, first_ts + 352 * 252}));
  EXPECT_NE(h.proof.m4_text.find(" periodic_pt84=true sync_packets_sent=3 "), std::string::npos) << h.proof.m4_text;
  close_time_sync();
}

struct RestartCase {
  const char* name;
  size_t restart_during_send;  // the old clock's packet on the wire when the restart is made
  int64_t gap_ns;              // time that passes before the restarted clock's first packet is queued
};

constexpr uint64_t kOldPackets = 10;

// What the sender did with a restart: the timestamps of the first packet and
// of the restarted clock's first, and every wait it made.
struct RestartRun {
  uint32_t first_ts = 0, restart_ts = 0;
  std::vector<int64_t> waits;
};

class PacedHandleRestart : public PacedHandle, public testing::WithParamInterface<RestartCase> {
 protected:
  RestartRun run_restart() {
    RestartRun run;
    size_t sends = 0;  // the sender thread's own until the close
    h.data_send = [&](const std::string& address, uint16_t port, int socket, std::span<const uint8_t> datagram,
                      UdpSendReport* report) -> int64_t {
      if (sends++ == GetParam().restart_during_send) {
        {
          std::lock_guard<std::mutex> lock(fake.mutex);
          fake.now += GetParam().gap_ns;
        }
        std::lock_guard<std::mutex> lock(h.mutex);
        restart_sender_clock_with_next_packet(h);
        run.restart_ts = h.next_timestamp;
        enqueue_alac_packet_for_rtp(h, rtp_test::expected_payload(kOldPackets, 100), kRtpFramesPerPacket, {});
      }
      return send_udp_datagram(address, port, socket, datagram, report);
    };
    run.first_ts = h.next_timestamp;
    {
      // All queued before the sender takes the first.
      std::lock_guard<std::mutex> lock(h.mutex);
      for (uint64_t i = 0; i < kOldPackets; ++i) {
        enqueue_alac_packet_for_rtp(h, rtp_test::expected_payload(i, 100), kRtpFramesPerPacket, {});
      }
    }
    EXPECT_TRUE(duv_test::wait_until(
        [&] {
          std::lock_guard<std::mutex> lock(h.mutex);
          return h.packets_sent == kOldPackets + 1;
        },
        std::chrono::seconds(10)));
    EXPECT_TRUE(close_stream_handle(h));
    run.waits = waits();
    return run;
  }
};

// A live cache's re-prime restarts the sender's clock with the first packet
// its gate lets through, which may be queued behind packets of the old clock
// or made while the last of them is on the wire. Each old packet keeps its
// slot, the restarted clock starts no earlier than the old one's audio ends,
// and its first packet has a time-sync packet with its own timestamp.
TEST_P(PacedHandleRestart, TheRestartedClocksFirstPacketHasItsOwnTimeSync) {
  arm_time_sync();
  const RestartRun run = run_restart();
  EXPECT_EQ(time_sync_timestamps(), (std::vector<uint32_t>{run.first_ts, run.restart_ts}));
  const std::vector<int64_t>& w = run.waits;
  ASSERT_EQ(w.size(), kOldPackets + 1);
  for (size_t i = 0; i < kOldPackets; ++i) EXPECT_EQ(w[i], w[0] + static_cast<int64_t>(i) * kD) << i;
  const int64_t last_old = w[kOldPackets - 1];
  EXPECT_EQ(w[kOldPackets], last_old + std::max(kD, GetParam().gap_ns)) << "the restarted clock's first slot";
  close_time_sync();
}

// The stepped-clock model of a capture's worker and sender
// (support/live_capture_sim.h), which the capture's long tables run on,
// sends every packet where this sender does: given the same queue and the
// restart at the same moment, each leaves at the sender's wait for it. A
// model that restarted the clock when the worker made the restart's packet
// sent the old packets queued before it on the new clock instead.
TEST_P(PacedHandleRestart, TheCaptureModelSendsEveryPacketWhereTheSenderDoes) {
  const RestartRun run = run_restart();
  ASSERT_EQ(run.waits.size(), kOldPackets + 1);
  live_capture_sim::CaptureSession model;
  for (uint64_t i = 0; i < kOldPackets; ++i) {
    model.queue.push_back(live_capture_sim::QueuedPacket{run.first_ts + static_cast<uint32_t>(i * 352), false});
  }
  std::vector<int64_t> sent_at;
  int64_t now = run.waits[0];
  live_capture_sim::Step step;
  for (int wake = 0; wake < 100 && sent_at.size() < kOldPackets + 1; ++wake) {
    model.send_due(now, step);
    while (sent_at.size() < step.sent) {
      sent_at.push_back(now);
      if (sent_at.size() - 1 == GetParam().restart_during_send) {
        now += GetParam().gap_ns;
        model.queue.push_back(live_capture_sim::QueuedPacket{run.restart_ts, true});
      }
    }
    if (model.holding) now = std::max(now, model.planned.target_ns);
  }
  EXPECT_EQ(sent_at, run.waits);
}

INSTANTIATE_TEST_SUITE_P(Cases, PacedHandleRestart,
                         testing::Values(RestartCase{"queued_behind_old_packets", 3, 0},
                                         RestartCase{"made_while_the_last_old_packet_is_sent", 9, 0},
                                         RestartCase{"queued_after_a_gap", 9, 2'000'000'000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream of old packets and then a restarted clock's, all queued before the
// sender takes the first; judged by what reached the test's sockets.
struct PacedHandleRestarted : PacedHandle {
  static constexpr uint64_t kOldPackets = 10, kNewPackets = 3;
  uint32_t first_ts = 0, restart_ts = 0;
  void queue_and_send_all() {
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      first_ts = h.next_timestamp;
      for (uint64_t i = 0; i < kOldPackets + kNewPackets; ++i) {
        if (i == kOldPackets) {
          restart_sender_clock_with_next_packet(h);
          restart_ts = h.next_timestamp;
        }
        enqueue_alac_packet_for_rtp(h, rtp_test::expected_payload(i, 100), kRtpFramesPerPacket, {});
      }
    }
    ASSERT_TRUE(duv_test::wait_until(
        [&] {
          std::lock_guard<std::mutex> lock(h.mutex);
          return h.packets_sent + h.send_failures == kOldPackets + kNewPackets;
        },
        std::chrono::seconds(10)));
    ASSERT_TRUE(close_stream_handle(h));
  }
  // The RTP timestamps the receiver's data port got.
  std::vector<uint32_t> delivered() {
    std::vector<uint32_t> out;
    while (wait_udp_readable(sink, 200)) {
      std::optional<UdpDatagram> d = read_udp_datagram(sink, 2048);
      if (!d || d->bytes.size() < 12) break;
      out.push_back((uint32_t{d->bytes[4]} << 24) | (d->bytes[5] << 16) | (d->bytes[6] << 8) | d->bytes[7]);
    }
    return out;
  }
  // The receiver's time-sync for the restarted clock carries that clock's own
  // stamp: its first sync after the restart has `first_new_stamp`, and no sync
  // of the old clock comes after it.
  void expect_restart_covered(const std::vector<uint32_t>& syncs, uint32_t first_new_stamp, const std::string& note) {
    const auto new_clock = [this](uint32_t ts) { return static_cast<int32_t>(ts - restart_ts) >= 0; };
    std::string seen = "syncs:";
    for (uint32_t ts : syncs) seen += " " + std::to_string(static_cast<int64_t>(ts) - restart_ts);
    seen += " (stamps from the restart packet's) " + note;
    ASSERT_FALSE(syncs.empty());
    EXPECT_EQ(syncs.front(), first_ts);
    const auto first_new = std::find_if(syncs.begin(), syncs.end(), new_clock);
    ASSERT_NE(first_new, syncs.end()) << "the restarted clock got no time-sync; " << seen;
    EXPECT_EQ(*first_new, first_new_stamp) << seen;
    EXPECT_TRUE(std::all_of(first_new, syncs.end(), new_clock)) << "an old clock's time-sync came after; " << seen;
  }
};

struct RestartSyncCase {
  const char* name;
  bool restart_packet_fails;  // the restarted clock's first audio datagram is not sent
  bool first_sync_fails;      // nor is the first time-sync packet planned after the restart
  bool burst;                 // a resync burst goes out while the restart packet is on its way
};

class PacedHandleRestartSync : public PacedHandleRestarted, public testing::WithParamInterface<RestartSyncCase> {};

// Whatever send fails around a restart of the packet clock, and whether or not
// a resync burst of the heartbeat runs meanwhile, the restarted clock's first
// time-sync has the restart packet's stamp (the next packet's when that sync
// was lost).
TEST_P(PacedHandleRestartSync, TheRestartedClockIsCoveredWhateverSendFailed) {
  arm_time_sync();
  size_t sends = 0;  // the sender thread's own until the close
  std::string burst_text;
  h.data_send = [&](const std::string& address, uint16_t port, int socket, std::span<const uint8_t> datagram,
                    UdpSendReport* report) -> int64_t {
    const size_t index = sends++;
    if (index == kOldPackets) {
      if (GetParam().burst) (void)send_pt84_resync_burst(h, 1, 0, burst_text);
      // An IPv6 destination on the IPv4 control socket: the next time-sync send fails.
      std::lock_guard<std::mutex> lock(h.mutex);
      if (GetParam().first_sync_fails) h.control_destination = "::1";
    } else if (index > kOldPackets) {
      std::lock_guard<std::mutex> lock(h.mutex);
      if (h.time_sync_send_failures != 0) h.control_destination = "127.0.0.1";
    }
    if (index == kOldPackets && GetParam().restart_packet_fails) return -1;
    return send_udp_datagram(address, port, socket, datagram, report);
  };
  queue_and_send_all();
  const std::vector<uint32_t> data = delivered();
  ASSERT_EQ(data.size(), kOldPackets + kNewPackets - (GetParam().restart_packet_fails ? 1 : 0));
  EXPECT_EQ(data.front(), first_ts);
  const std::vector<uint32_t> syncs = time_sync_timestamps();
  close_time_sync();
  const bool own_lost = GetParam().first_sync_fails && !GetParam().burst;
  expect_restart_covered(syncs, restart_ts + (own_lost ? kRtpFramesPerPacket : 0), burst_text);
}

// A resync burst started on a thread of its own as the last old packet goes
// out, the sender held until `under_way` holds and joining it at the packet
// after the restart's.
struct PacedHandleRestartBurst : PacedHandleRestarted {
  std::string burst_text;
  uint16_t sequence_at_burst = 0;  // of the time-sync packets built before the burst began
  // The time-sync stamps the receiver got.
  std::vector<uint32_t> send_all_with_a_burst(uint32_t count, uint32_t spacing_ms,
                                              const std::function<bool()>& under_way,
                                              const std::function<void(size_t)>& at_send = {}) {
    arm_time_sync();
    size_t sends = 0;  // the sender thread's own until the close
    std::thread burst;
    h.data_send = [&](const std::string& address, uint16_t port, int socket, std::span<const uint8_t> datagram,
                      UdpSendReport* report) -> int64_t {
      const size_t index = sends++;
      if (at_send) at_send(index);
      if (index == kOldPackets - 1) {
        sequence_at_burst = g_pt84_sequence.load();
        burst = std::thread([&] { (void)send_pt84_resync_burst(h, count, spacing_ms, burst_text); });
        EXPECT_TRUE(duv_test::wait_until(under_way, std::chrono::seconds(10)));
      } else if (index == kOldPackets + 1) {
        burst.join();
      }
      return send_udp_datagram(address, port, socket, datagram, report);
    };
    queue_and_send_all();
    if (burst.joinable()) burst.join();
    std::vector<uint32_t> syncs = time_sync_timestamps();
    close_time_sync();
    return syncs;
  }
};

// A burst of two, a quarter second apart, that the restart overtakes: its
// first packet has the old clock's stamp, its second the restarted clock's.
TEST_F(PacedHandleRestartBurst, ABurstARestartOvertakesTakesTheNewClocksStamp) {
  // Its first packet is made before the restart is taken.
  const std::vector<uint32_t> syncs =
      send_all_with_a_burst(2, 250, [&] { return g_pt84_sequence.load() != sequence_at_burst; });
  // However late the sender takes the restart against the burst's pause.
  expect_restart_covered(syncs, restart_ts, burst_text);
}

// A burst that took the old clock's stamp just before the sender took the
// restart, and is held between that copy and its send: the restarted clock's
// time-sync leaves after the burst's packet, never before it, so the receiver
// never gets the old clock's stamp after the new one's.
TEST_F(PacedHandleRestartBurst, ABurstsOldStampLeavesBeforeTheRestartedClocksSync) {
  std::atomic<int> syncs_begun{0}, syncs_done{0};
  std::atomic<bool> burst_holds_its_stamp{false}, restart_taken{false};
  h.control_send = [&](const std::string& address, uint16_t port, int socket, std::span<const uint8_t> datagram,
                       UdpSendReport* report) -> int64_t {
    // The first is the stream's first packet's; the second the burst's.
    if (syncs_begun++ == 1) {
      burst_holds_its_stamp = true;
      EXPECT_TRUE(duv_test::wait_until([&] { return restart_taken.load(); }, std::chrono::seconds(10)));
      // The sender's chance to send the restarted clock's time-sync first; it
      // cannot be taken while the burst's packet is between stamp and wire.
      (void)duv_test::wait_until([&] { return syncs_done.load() == 2; }, std::chrono::milliseconds(300));
    }
    const int64_t sent = send_udp_datagram(address, port, socket, datagram, report);
    ++syncs_done;
    return sent;
  };
  const std::vector<uint32_t> syncs = send_all_with_a_burst(
      1, 0, [&] { return burst_holds_its_stamp.load(); },
      [&](size_t index) {
        if (index == kOldPackets) restart_taken = true;
      });
  expect_restart_covered(syncs, restart_ts, burst_text);
}

INSTANTIATE_TEST_SUITE_P(Cases, PacedHandleRestartSync,
                         testing::Values(RestartSyncCase{"nothing_fails", false, false, false},
                                         RestartSyncCase{"burst", false, false, true},
                                         RestartSyncCase{"sync_fails", false, true, false},
                                         RestartSyncCase{"sync_fails_in_a_burst", false, true, true},
                                         RestartSyncCase{"restart_packet_fails", true, false, false},
                                         RestartSyncCase{"restart_packet_fails_in_a_burst", true, false, true},
                                         RestartSyncCase{"both_fail", true, true, false},
                                         RestartSyncCase{"both_fail_in_a_burst", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
