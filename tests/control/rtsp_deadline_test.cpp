// A receiver that answers too slowly: one that says nothing, and one that
// trickles its response a byte at a time so that every single receive is
// fast. Either way the whole response is bounded by the I/O time-out, and
// running out of time reads as "timed out" (10060).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "control/control_keys.h"
#include "control/rtsp_connect.h"
#include "control/rtsp_exchange.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback peer that accepts one connection and then sends `prefix` and
// after it one byte of `drip` every `gap` until the drip runs out or the
// client hangs up. It never reads what the client sends.
class SlowPeer {
 public:
  SlowPeer(std::string prefix, std::string drip, std::chrono::milliseconds gap)
      : prefix_(std::move(prefix)), drip_(std::move(drip)), gap_(gap) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SlowPeer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    pollfd entry{listener_, POLLIN, 0};
    while (!stop_ && poll(&entry, 1, 50) == 0) {
    }
    if (stop_) return;
    const int peer = accept(listener_, nullptr, nullptr);
    bool alive = send(peer, prefix_.data(), prefix_.size(), MSG_NOSIGNAL) >= 0;
    for (size_t next = 0; alive && !stop_; ++next) {
      const auto wake = Clock::now() + gap_;
      while (!stop_ && Clock::now() < wake) std::this_thread::sleep_for(10ms);
      if (next < drip_.size()) alive = send(peer, &drip_[next], 1, MSG_NOSIGNAL) == 1;
    }
    close(peer);
  }

  std::string prefix_;
  std::string drip_;
  std::chrono::milliseconds gap_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct SlowCase {
  const char* name;
  bool encrypted;
  std::string prefix;
  std::string drip;
  const char* failure;  // how the read must end
};

class SlowReceiver : public testing::TestWithParam<SlowCase> {};

TEST_P(SlowReceiver, WholeResponseEndsAtTheIoTimeout) {
  const SlowCase& c = GetParam();
  duv_test::ScopedEnv timeout("DUVURAV_WIP016H3_RTSP_IO_TIMEOUT_MS", "2000");
  // A byte every 300 ms for a minute: no single receive ever waits long.
  SlowPeer peer(c.prefix, c.drip, 300ms);
  HkpClient client;
  std::string transcript;
  const auto endpoint = make_endpoint("127.0.0.1", peer.port(), "");
  ASSERT_TRUE(endpoint && connect_rtsp_socket(client, *endpoint, transcript)) << transcript;
  if (c.encrypted) {
    std::string error;
    ASSERT_TRUE(install_control_cipher(client.cipher, std::vector<uint8_t>(64, 7), error, false)) << error;
  }
  std::string error;
  const auto started = Clock::now();
  const auto response =
      c.encrypted ? send_encrypted_rtsp(client, "SETUP", "rtsp://127.0.0.1/1", "", {}, {}, error)
                  : send_plain_rtsp(client, "GET", "/info", "", {}, {}, error);
  const auto took = Clock::now() - started;
  EXPECT_FALSE(response);
  EXPECT_EQ(error.rfind(c.failure, 0), 0u) << error;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s) << "the read outlived its deadline";
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SlowReceiver,
    testing::Values(SlowCase{"silent", false, "", "", "RTSP read header failed for GET cseq=1 recv=-1 wsa=10060"},
                    SlowCase{"trickled_head", false, "RTSP/1.0 200 OK\r\n", std::string(200, 'X'),
                             "RTSP read header failed for GET cseq=1 recv=-1 wsa=10060"},
                    SlowCase{"trickled_body", false, "RTSP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n",
                             std::string(200, 'X'), "RTSP read body failed for GET cseq=1 recv=-1 wsa=10060"},
                    SlowCase{"encrypted_silent", true, "", "",
                             "encrypted RTSP frame length read failed for SETUP cseq=1 recv=-1 wsa=10060"},
                    SlowCase{"encrypted_trickled_frame", true, std::string("\x40\x00", 2), std::string(200, 'X'),
                             "encrypted RTSP frame body read failed for SETUP cseq=1 recv=-1 wsa=10060"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
