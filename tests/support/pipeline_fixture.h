#pragma once
// Stream handles bound to a loopback UDP sink the way the RTP start gate binds
// them, with the escape lane (every receiver decodes it), and small helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "pipeline/pcm_queues.h"
#include "pipeline/stream_binding.h"
#include "pipeline/stream_handle.h"
#include "rtp/udp_datagram.h"
#include "alac/alac352_cookie.h"
#include "support/test_support.h"

namespace pipeline_test {

// A bound UDP socket that nobody reads: datagrams sent to it are simply
// dropped once its buffer is full.
struct UdpSink {
  int socket = -1;
  uint16_t port = 0;
  UdpSink() { EXPECT_TRUE(open_udp_socket(socket, port, UdpSocketRole::RtpData, 0)); }
  ~UdpSink() { close_socket_if_open(socket); }
};

// The 24-byte ALAC configuration the handle's encoder streams with.
inline std::vector<uint8_t> cookie_of(StreamHandle& h) {
  std::lock_guard<std::mutex> lock(h.mutex);
  if (!h.alac_encoder->magic_cookie.empty()) return h.alac_encoder->magic_cookie;
  std::vector<uint8_t> cookie(24);
  (void)write_alac352_cookie(cookie.data());
  return cookie;
}

inline StreamDataPathSettings loopback_settings(uint16_t port, int32_t stream_type = 96, int32_t lane = 2) {
  StreamDataPathSettings d;
  d.data_address = port != 0 ? "127.0.0.1" : "";
  d.data_port = port;
  d.epoch.sequence = 100;
  d.epoch.timestamp = 5000;
  d.epoch.source_text = "test epoch";
  for (size_t i = 0; i < d.stream_key.size(); ++i) d.stream_key[i] = static_cast<uint8_t>(0xA0 + i);
  d.lane_mode = lane;
  d.stream_type = stream_type;
  return d;
}

// Interleaved stereo sine at 44100 Hz starting at frame `first`.
inline PcmBlock tone_block(uint64_t first, uint64_t frames, double hz = 1000.0, double amplitude = 8000.0) {
  PcmBlock block(2 * frames);
  for (uint64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(first + i) / 44100.0;
    const auto v = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * hz * t)));
    block[2 * i] = v;
    block[2 * i + 1] = v;
  }
  return block;
}

// Keeps the handle's threads from starting, so a test sees the queue rules alone.
inline void hold_threads(StreamHandle& h) {
  std::lock_guard<std::mutex> lock(h.mutex);
  h.translator_started = true;
  h.audio_worker_started = true;
}

// Closes the handle on a helper thread and reports whether it returned in time.
inline bool closes_within(StreamHandle& h, std::chrono::milliseconds deadline) {
  std::atomic<bool> done{false};
  std::thread closer([&] {
    (void)close_stream_handle(h);
    done = true;
  });
  if (!duv_test::wait_until([&] { return done.load(); }, deadline)) {
    // Watchdog: a close that does not return would hang the whole run.
    std::fprintf(stderr, "close_stream_handle did not return within %lld ms\n",
                 static_cast<long long>(deadline.count()));
    std::abort();
  }
  closer.join();
  return true;
}

}  // namespace pipeline_test
