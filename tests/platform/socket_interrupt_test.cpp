// Cutting blocking socket waits from another thread: a raise ends a start
// step's wait at once and every such wait that begins while it stays raised,
// a running session's request when its grace is over, a courtesy sent after
// the raise at its own bound, and never touches a socket that is not waiting.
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
  SocketInterrupt interrupt({.grace = 2000ms, .courtesy = 500ms});
  QuietPair pair;
  auto request = blocked_recv(interrupt, pair.near(), SocketWaitKind::CutAfterGrace);
  interrupt.raise();
  EXPECT_EQ(request.wait_for(50ms), std::future_status::timeout) << "a raise cut a running request at once";
  // Nobody asks for the cut: the raise itself ends the wait when the grace is over.
  ASSERT_EQ(request.wait_for(20s), std::future_status::ready) << "the grace never ran out";
  EXPECT_EQ(request.get(), 0);
  EXPECT_EQ(interrupt.requests_cut_after_grace(), 1u);
  // A request that begins after the grace never blocks, and counts as cut.
  expect_cut_at_its_start(interrupt, SocketWaitKind::CutAfterGrace);
  EXPECT_EQ(interrupt.requests_cut_after_grace(), 2u);
  // A start step cut at its start is no running request.
  expect_cut_at_its_start(interrupt, SocketWaitKind::CutAtRaise);
  EXPECT_EQ(interrupt.requests_cut_after_grace(), 2u);
}

TEST(SocketInterrupt, ARequestThatEndsWithinTheGraceIsNotCut) {
  SocketInterrupt interrupt({.grace = 10s, .courtesy = 500ms});
  QuietPair pair;
  auto request = blocked_recv(interrupt, pair.near(), SocketWaitKind::CutAfterGrace);
  interrupt.raise();
  ASSERT_EQ(write(pair.fds[1], "x", 1), 1);  // the answer arrives
  EXPECT_EQ(request.get(), 1);
  EXPECT_EQ(interrupt.requests_cut_after_grace(), 0u);
  // Lowered, the interrupt's own thread ends at once, long before the grace would.
  const auto lowering = std::chrono::steady_clock::now();
  interrupt.lower();
  EXPECT_LT(std::chrono::steady_clock::now() - lowering, 5s);
}

// A courtesy (TEARDOWN) sends a request and waits for its answer: begun after
// the raise it still goes out, and its wait ends at its own bound; in flight at
// the raise it is cut when a running request would be.
std::future<long> courtesy_exchange(SocketInterrupt& interrupt, int sock) {
  return std::async(std::launch::async, [&interrupt, sock] {
    const SocketWait wait(&interrupt, sock, SocketWaitKind::Courtesy);
    if (send(sock, "t", 1, MSG_NOSIGNAL) != 1) return -1L;
    char byte = 0;
    return static_cast<long>(recv(sock, &byte, 1, 0));
  });
}

TEST(SocketInterrupt, ACourtesyAfterTheRaiseGoesOutAndEndsAtItsOwnBound) {
  SocketInterrupt interrupt({.grace = 0ms, .courtesy = 300ms});
  interrupt.raise();
  QuietPair pair;
  auto teardown = courtesy_exchange(interrupt, pair.near());
  char sent = 0;
  EXPECT_EQ(recv(pair.fds[1], &sent, 1, 0), 1) << "the courtesy was cut before it went out";
  ASSERT_EQ(teardown.wait_for(20s), std::future_status::ready) << "the courtesy outlived its bound";
  EXPECT_EQ(teardown.get(), 0);
}

TEST(SocketInterrupt, ACourtesyInFlightAtTheRaiseIsCutAfterTheGrace) {
  SocketInterrupt interrupt({.grace = 100ms, .courtesy = 10min});
  QuietPair pair;
  auto teardown = courtesy_exchange(interrupt, pair.near());
  char sent = 0;
  ASSERT_EQ(recv(pair.fds[1], &sent, 1, 0), 1);
  EXPECT_EQ(teardown.wait_for(50ms), std::future_status::timeout) << "a courtesy was cut with no raise";
  interrupt.raise();
  ASSERT_EQ(teardown.wait_for(20s), std::future_status::ready) << "the raise never reached the courtesy";
  EXPECT_EQ(teardown.get(), 0);
}

TEST(SocketInterrupt, ASocketNoLongerWaitingIsNeverShut) {
  SocketInterrupt interrupt({.grace = 0ms, .courtesy = 0ms});
  QuietPair pair;
  { const SocketWait wait(&interrupt, pair.near(), SocketWaitKind::CutAtRaise); }
  { const SocketWait wait(&interrupt, pair.near(), SocketWaitKind::CutAfterGrace); }
  interrupt.raise();
  interrupt.lower();
  EXPECT_EQ(interrupt.requests_cut_after_grace(), 0u);
  EXPECT_EQ(write(pair.near(), "x", 1), 1) << "the socket was shut after its wait ended";
}

}  // namespace
