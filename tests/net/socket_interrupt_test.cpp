// Cutting blocking socket waits from another thread: a raise ends a start
// step's wait at once and every such wait that begins while it stays raised,
// leaves a running session's request alone until it is cut on demand, and
// never touches a socket that is not waiting.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "platform/socket_interrupt.h"

namespace {

using namespace std::chrono_literals;

// A connected pair whose far end never writes: a recv on `near` blocks.
struct QuietPair {
  QuietPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~QuietPair() {
    close(fds[0]);
    close(fds[1]);
  }
  int fds[2] = {-1, -1};
  int near() const { return fds[0]; }
};

// recv on the socket under a registered wait, on a thread of its own.
std::future<long> blocked_recv(SocketInterrupt& interrupt, int sock, SocketWaitKind kind) {
  std::promise<void> registered;
  auto ready = registered.get_future();
  auto result = std::async(std::launch::async, [&interrupt, sock, kind, promise = std::move(registered)]() mutable {
    const SocketWait wait(&interrupt, sock, kind);
    promise.set_value();
    char byte = 0;
    return static_cast<long>(recv(sock, &byte, 1, 0));
  });
  ready.wait();
  return result;
}

// A wait of `kind` that begins now is cut before it can block.
void expect_cut_at_its_start(SocketInterrupt& interrupt, SocketWaitKind kind) {
  QuietPair pair;
  auto wait = blocked_recv(interrupt, pair.near(), kind);
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready) << "the wait blocked";
  EXPECT_EQ(wait.get(), 0);
}

TEST(SocketInterrupt, ARaiseCutsAStartStepAtOnceAndAgainAtItsStart) {
  SocketInterrupt interrupt;
  QuietPair pair;
  auto step = blocked_recv(interrupt, pair.near(), SocketWaitKind::CutAtRaise);
  interrupt.raise();
  ASSERT_EQ(step.wait_for(10s), std::future_status::ready) << "the raise did not end the wait";
  EXPECT_EQ(step.get(), 0) << "a cut wait reads the end of the stream";
  // A step that begins while raised never blocks.
  expect_cut_at_its_start(interrupt, SocketWaitKind::CutAtRaise);
  // Lowered, a new step waits as usual (its far end then answers).
  interrupt.lower();
  QuietPair fresh;
  auto waiting = blocked_recv(interrupt, fresh.near(), SocketWaitKind::CutAtRaise);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  ASSERT_EQ(write(fresh.fds[1], "x", 1), 1);
  EXPECT_EQ(waiting.get(), 1);
}

TEST(SocketInterrupt, ARunningRequestIsLeftToItsGraceThenCutWithAllThatFollow) {
  SocketInterrupt interrupt;
  QuietPair pair;
  auto request = blocked_recv(interrupt, pair.near(), SocketWaitKind::CutOnDemand);
  interrupt.raise();
  EXPECT_EQ(request.wait_for(50ms), std::future_status::timeout) << "a raise cut a running request";
  EXPECT_EQ(interrupt.cut_all_after(100ms), 1u);
  ASSERT_EQ(request.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(request.get(), 0);
  // A request that begins after the cut never blocks.
  expect_cut_at_its_start(interrupt, SocketWaitKind::CutOnDemand);
}

TEST(SocketInterrupt, ARequestThatEndsWithinTheGraceIsNotCut) {
  SocketInterrupt interrupt;
  QuietPair pair;
  auto request = blocked_recv(interrupt, pair.near(), SocketWaitKind::CutOnDemand);
  auto cut = std::async(std::launch::async, [&] { return interrupt.cut_all_after(10s); });
  ASSERT_EQ(write(pair.fds[1], "x", 1), 1);  // the answer arrives
  EXPECT_EQ(request.get(), 1);
  ASSERT_EQ(cut.wait_for(5s), std::future_status::ready) << "the grace outlived the last wait";
  EXPECT_EQ(cut.get(), 0u);
}

TEST(SocketInterrupt, ASocketNoLongerWaitingIsNeverShut) {
  SocketInterrupt interrupt;
  QuietPair pair;
  { const SocketWait wait(&interrupt, pair.near(), SocketWaitKind::CutAtRaise); }
  interrupt.raise();
  EXPECT_EQ(interrupt.cut_all_after(0ms), 0u);
  EXPECT_EQ(write(pair.near(), "x", 1), 1) << "the socket was shut after its wait ended";
}

}  // namespace
