#pragma once
// Runs the Python receiver emulator's UDP side as a child process and binds
// stream handles to it the way the RTP start gate does.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/stream_enqueue.h"
#include "pipeline/stream_handle.h"
#include "rtp/udp_datagram.h"
#include "support/test_support.h"

namespace rtp_test {

inline RtpStreamKey test_stream_key() {
  RtpStreamKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  return key;
}

inline std::string key_hex(const RtpStreamKey& key) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : key) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The payload the emulator expects in the index-th packet of a stream.
inline std::vector<uint8_t> expected_payload(uint64_t index, size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t j = 0; j < length; ++j) bytes[j] = static_cast<uint8_t>(index * 7 + j);
  return bytes;
}

// Queues count packets as the audio worker would: under the handle's mutex.
inline void produce_packets(StreamHandle& h, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    EncodedAlacPacket encoded;
    encoded.origin = "real_pcm_audio";
    std::lock_guard<std::mutex> lock(h.mutex);
    enqueue_alac_packet_for_rtp(h, expected_payload(i, 100 + (i * 13) % 200), kRtpFramesPerPacket, encoded);
  }
}

// Wires a handle to a receiver on loopback, opening its own data socket.
inline void bind_loopback_handle(StreamHandle& h, uint16_t data_port, uint16_t control_port, int control_socket,
                                 uint16_t local_control_port) {
  h.stream_key = test_stream_key();
  h.key_present = true;
  h.data_destination = "127.0.0.1";
  h.data_port = data_port;
  h.sender_enabled = open_udp_socket(h.data_socket, h.local_data_port, UdpSocketRole::RtpData, 0);
  h.control_destination = "127.0.0.1";
  h.control_port = control_port;
  h.control_socket = control_socket;
  h.local_control_port = local_control_port;
  h.periodic_pt84_armed = control_socket != kInvalidSocket;
}

// The integer value of the first `"key": <integer>` in one JSON line; -1 when
// absent. A plain search: std::regex here cost every test that includes this
// header seconds of compile time.
inline int64_t json_int(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\": ";
  for (size_t at = json.find(marker); at != std::string::npos; at = json.find(marker, at + 1)) {
    const size_t value = at + marker.size();
    const size_t digit = value < json.size() && json[value] == '-' ? value + 1 : value;
    if (digit < json.size() && std::isdigit(static_cast<unsigned char>(json[digit])) != 0) {
      return std::stoll(json.substr(value));
    }
  }
  return -1;
}

// One run of tests/peers/receiver_udp.py in the background.
class UdpPeer {
 public:
  explicit UdpPeer(std::vector<std::string> args) : ports_file_(dir_.path() / "ports.json") {
    std::vector<std::string> argv{DUV_PYTHON, std::string(DUV_SOURCE_DIR) + "/tests/peers/receiver_udp.py",
                                  "--ports-file", ports_file_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    runner_ = std::thread([this, argv] { result_ = duv_test::run_child(argv, std::chrono::seconds(120)); });
  }
  ~UdpPeer() {
    if (runner_.joinable()) runner_.join();
  }
  // The emulator's bound ports; -1 when it never got that far.
  int64_t port(const std::string& name) {
    bool ready = duv_test::wait_until([&] { return std::filesystem::exists(ports_file_); }, std::chrono::seconds(20));
    return ready ? json_int(duv_test::read_file_text(ports_file_), name) : -1;
  }
  // Waits for the emulator to end and returns its JSON result line.
  std::string finish() {
    runner_.join();
    EXPECT_EQ(result_.exit_code, 0) << result_.stderr_text;
    return result_.stdout_text;
  }

 private:
  duv_test::ScopedTempCwd dir_;
  std::filesystem::path ports_file_;
  duv_test::ChildResult result_;
  std::thread runner_;
};

}  // namespace rtp_test
