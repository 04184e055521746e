#pragma once
// A scripted receiver for the control tests: it accepts one loopback
// connection, sends a fixed text at once and then, optionally, more bytes one
// at a time with a gap between them. Enough to show how the client copes with
// a receiver that answers oddly or slowly; the receiver emulator covers the
// protocol itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

// Sends `prefix`, then one byte of `drip` every `gap`, then holds the
// connection open until the peer is destroyed. It never reads what the client
// sends, but notes that something arrived.
class ScriptedPeer {
 public:
  ScriptedPeer(std::string prefix, std::string drip, std::chrono::milliseconds gap = std::chrono::milliseconds(0))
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
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }
  // True once the client's first bytes have arrived, within `deadline`.
  bool wait_for_request(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!request_arrived_ && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return request_arrived_;
  }

 private:
  void serve() {
    pollfd entry{listener_, POLLIN, 0};
    while (!stop_ && poll(&entry, 1, 50) == 0) {
    }
    if (stop_) return;
    const int peer = accept(listener_, nullptr, nullptr);
    bool alive = send(peer, prefix_.data(), prefix_.size(), MSG_NOSIGNAL) >= 0;
    for (const char byte : drip_) {
      if (!alive || !wait(gap_)) break;
      alive = send(peer, &byte, 1, MSG_NOSIGNAL) == 1;
    }
    while (wait(std::chrono::milliseconds(50))) {
      pollfd request{peer, POLLIN, 0};
      if (poll(&request, 1, 0) == 1) request_arrived_ = true;
    }
    close(peer);
  }

  // Waits for the time given; false as soon as the peer is told to stop.
  bool wait(std::chrono::milliseconds time) {
    const auto wake = std::chrono::steady_clock::now() + time;
    while (!stop_ && std::chrono::steady_clock::now() < wake) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !stop_;
  }

  std::string prefix_;
  std::string drip_;
  std::chrono::milliseconds gap_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> request_arrived_{false};
  std::thread thread_;
};

