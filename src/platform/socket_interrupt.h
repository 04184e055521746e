#pragma once
// Ends blocking socket waits from another thread by shutting their sockets down:
// a connect, poll or recv in progress on a shut socket returns at once, and a
// send on it fails. A wait is registered only for the span of one blocking
// step, and its socket must not be closed while it is registered: a shutdown
// would then reach whatever reused the number. The caller keeps that rule.
// The thread that registers a socket need not be the one that closes it (the
// heartbeat's /feedback waits on the control socket that the playback worker
// closes); there a lock that both hold, around the wait and around the close,
// keeps the two apart: the control session's, checked in debug builds.
//
// Raising the interrupt (a stop) reaches every registered wait wherever it is,
// whichever thread waits and whenever the stop comes; what differs by kind is
// when its wait is cut:
// - a step of the session's own start (connect, pairing, SETUP, RECORD, the
//   volume and first /feedback after it) at once, and at its start while the
//   interrupt stays raised;
// - a request of a running session (/feedback, FLUSH) a short grace
//   after the raise, so that one about to be answered can finish; one that
//   begins after the grace is cut at its start;
// - a courtesy sent on the way out after the stop (TEARDOWN) is never cut at
//   its start: it gets a short bound of its own from its start, and one in
//   flight at the raise is treated as a running request.
// The cuts that fall after the raise are made by a thread of the interrupt's
// own, which runs only while a wait is due to be cut and is joined by the
// next one, by lower or by the destructor. Any thread; one mutex, never held
// while blocking or joining.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

enum class SocketWaitKind { CutAtRaise, CutAfterGrace, Courtesy };

struct SocketInterruptBounds {
  // How long a running request may still finish after the raise.
  std::chrono::milliseconds grace{300};
  // How long a courtesy begun after the raise may take.
  std::chrono::milliseconds courtesy{500};
};

class SocketInterrupt {
 public:
  explicit SocketInterrupt(SocketInterruptBounds bounds = {});
  ~SocketInterrupt();
  SocketInterrupt(const SocketInterrupt&) = delete;
  SocketInterrupt& operator=(const SocketInterrupt&) = delete;

  // Cuts every CutAtRaise wait now and the others when their bound runs out,
  // until lower(). A raise while raised changes nothing.
  void raise();
  // Undoes raise; waits for the interrupt's own thread to end.
  void lower();
  [[nodiscard]] bool raised() const;
  // Running requests (CutAfterGrace) cut when the grace of the last raise ran out.
  [[nodiscard]] size_t requests_cut_after_grace() const;
  [[nodiscard]] SocketInterruptBounds bounds() const { return bounds_; }

 private:
  friend class SocketWait;
  using Clock = std::chrono::steady_clock;
  struct Entry {
    int sock;
    SocketWaitKind kind;
    Clock::time_point cut_at;  // max: not while the interrupt is lowered
    bool cut;
  };
  // Registers the wait; cuts it at once when its kind says so.
  void enter(int sock, SocketWaitKind kind);
  void leave(int sock);
  // The interrupt's own thread: cuts each wait when its time comes, while
  // the raise of `generation` lasts.
  void cut_when_due(uint64_t generation);
  // Under mutex_: starts the thread when a wait is due to be cut and none
  // runs; the earlier thread, already done, for the caller to join.
  std::thread start_cutter_if_due();
  void cut_entry(Entry& wait);

  const SocketInterruptBounds bounds_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // raised, lowered or a wait registered
  bool raised_ = false;
  uint64_t generation_ = 0;  // raises so far
  Clock::time_point raised_at_{};
  size_t requests_cut_ = 0;
  std::vector<Entry> waits_;
  std::thread cutter_;
  bool cutter_running_ = false;
};

// One registered wait, for the scope of a blocking step on `sock`; with no
// interrupt (nullptr) or no socket it registers nothing.
class SocketWait {
 public:
  SocketWait(SocketInterrupt* interrupt, int sock, SocketWaitKind kind);
  ~SocketWait();
  SocketWait(const SocketWait&) = delete;
  SocketWait& operator=(const SocketWait&) = delete;

 private:
  SocketInterrupt* interrupt_;
  int sock_;
};
