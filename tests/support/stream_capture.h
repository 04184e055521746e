#pragma once
// A stream handle pointed at the receiver emulator's capture scenario on
// loopback: the Python peer decrypts and checks every datagram and writes the
// ALAC payloads out, for FFmpeg's decoder to judge.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "alac/alac352_cookie.h"
#include "pipeline/stream_handle_snapshot.h"
#include "support/pipeline_fixture.h"
#include "support/udp_peer_fixture.h"

namespace pipeline_test {

inline std::vector<std::vector<uint8_t>> read_payloads(const std::filesystem::path& path) {
  std::vector<std::vector<uint8_t>> payloads;
  std::ifstream in(path, std::ios::binary);
  uint8_t length_bytes[4];
  while (in.read(reinterpret_cast<char*>(length_bytes), 4)) {
    const uint32_t length = (uint32_t{length_bytes[0]} << 24) | (uint32_t{length_bytes[1]} << 16) |
                            (uint32_t{length_bytes[2]} << 8) | length_bytes[3];
    std::vector<uint8_t> payload(length);
    in.read(reinterpret_cast<char*>(payload.data()), length);
    payloads.push_back(std::move(payload));
  }
  return payloads;
}

inline std::vector<double> arrival_ms(const std::string& json) {
  std::vector<double> out;
  const size_t start = json.find("\"arrival_ms\": [");
  if (start == std::string::npos) return out;
  const char* p = json.c_str() + start + 15;
  while (*p != ']' && *p != '\0') {
    char* end = nullptr;
    out.push_back(std::strtod(p, &end));
    p = end;
    while (*p == ',' || *p == ' ') ++p;
  }
  return out;
}

// The least-squares slope of arrival times against packet index: the mean
// time between packets, in which one late arrival weighs little.
inline double arrival_slope_ms(const std::vector<double>& arrivals) {
  const double n = static_cast<double>(arrivals.size());
  const double mean_index = (n - 1) / 2;
  double mean_arrival = 0;
  for (const double a : arrivals) mean_arrival += a / n;
  double covariance = 0, variance = 0;
  for (size_t i = 0; i < arrivals.size(); ++i) {
    const double d = static_cast<double>(i) - mean_index;
    covariance += d * (arrivals[i] - mean_arrival);
    variance += d * d;
  }
  return variance > 0 ? covariance / variance : 0;
}

// After the source's flush every frame leaves, the last packet padded.
inline bool drained(StreamHandle& h) {
  const StreamHandleSnapshot s = snapshot_stream_handle(h);
  return s.pcm_queue_depth == 0 && s.homepod_queue_blocks == 0 && s.send_queue_depth == 0 &&
         s.ddr_cache_frames == 0 && s.rtp_packets == s.alac_encoded_packets;
}

inline void expect_clean(const std::string& result) {
  // The errors first: the arrival times before them can run to many kilobytes.
  const size_t errors = result.find("\"errors\"");
  EXPECT_NE(result.find("\"errors\": []"), std::string::npos)
      << (errors == std::string::npos ? result.substr(0, 2000) : result.substr(errors, 2000));
  EXPECT_EQ(rtp_test::json_int(result, "auth_failures"), 0);
}

// The emulator in its capture scenario, with the payload file it writes. A
// held emulator reads nothing until release(): what the stream sends meanwhile
// waits in its socket, as for a receiver the machine does not schedule.
struct Capture {
  enum class Start { Reading, Held };
  explicit Capture(Start start = Start::Reading) : peer(arguments(payloads, start)) {}

  duv_test::ScopedTempCwd dir;
  std::filesystem::path payloads = dir.path() / "payloads.bin";
  rtp_test::UdpPeer peer;

  // Lets a held emulator read; true when the datagram that releases it was sent.
  bool release() {
    const int64_t port = peer.port("release_port");
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::max<int64_t>(port, 0)));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool sent = port > 0 && sock >= 0 && sendto(sock, "go", 2, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 2;
    if (sock >= 0) close(sock);
    return sent;
  }

  // Settings that point a handle at the emulator with the stream key it knows.
  [[nodiscard]] StreamDataPathSettings settings(int32_t stream_type, int32_t lane) {
    const int64_t port = peer.port("data_port");
    EXPECT_GT(port, 0);
    StreamDataPathSettings d = loopback_settings(static_cast<uint16_t>(std::max<int64_t>(port, 0)), stream_type, lane);
    d.stream_key = rtp_test::test_stream_key();
    return d;
  }

 private:
  static std::vector<std::string> arguments(const std::filesystem::path& payloads, Start start) {
    std::vector<std::string> args{"--scenario", "capture", "--key", rtp_test::key_hex(rtp_test::test_stream_key()),
                                  "--payloads-out", payloads.string(), "--idle-seconds", "2"};
    if (start == Start::Held) args.emplace_back("--hold");
    return args;
  }
};

}  // namespace pipeline_test
