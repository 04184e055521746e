#pragma once
// The receiving end of a stream under measurement: a loopback UDP socket that
// a reader thread keeps empty, counting the datagrams. Its owner closes it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/process_signals.h"
#include "rtp/udp_datagram.h"
#include "rtp/udp_receive.h"

struct LoopbackSink {
  int socket = kInvalidSocket;
  uint16_t port = 0;
  std::atomic<bool> reading{false};
  std::atomic<uint64_t> received{0};
  std::thread reader;
};

// Opens the socket and starts its reader; on_reader_start, when given, runs
// first on the reader thread. False when no socket could be opened.
inline bool open_loopback_sink(LoopbackSink& sink, std::function<void()> on_reader_start = {}) {
  if (!open_udp_socket(sink.socket, sink.port, UdpSocketRole::Control, 0)) return false;
  sink.reading = true;
  sink.reader = std::thread([&sink, on_reader_start = std::move(on_reader_start)] {
    const ThreadFaultStack fault_stack;
    if (on_reader_start) on_reader_start();
    while (sink.reading.load()) {
      if (wait_udp_readable(sink.socket, 50) && read_udp_datagram(sink.socket, 2048)) ++sink.received;
    }
  });
  return true;
}

inline void close_loopback_sink(LoopbackSink& sink) {
  sink.reading = false;
  if (sink.reader.joinable()) sink.reader.join();
  close_socket(sink.socket);
}
