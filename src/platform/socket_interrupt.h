#pragma once
// Ends blocking socket waits from another thread by shutting their sockets down:
// a connect, poll or recv in progress on a shut socket returns at once, and a
// send on it fails. A wait is registered only for the span of one blocking
// step, by the thread that owns the socket and closes it afterwards, so a
// shutdown never reaches a descriptor that was closed and then reused.
//
// Two kinds of wait: a step of the session's own start (connect, pairing,
// SETUP, RECORD) is cut the moment the interrupt is raised, and at its start
// while it stays raised; a request of a running session (/feedback, FLUSH,
// volume) is cut only on demand, so that a stop can first give it a short
// while to finish. Any thread; one mutex, never held while blocking.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

enum class SocketWaitKind { CutAtRaise, CutOnDemand };

class SocketInterrupt {
 public:
  SocketInterrupt() = default;
  SocketInterrupt(const SocketInterrupt&) = delete;
  SocketInterrupt& operator=(const SocketInterrupt&) = delete;

  // Cuts every CutAtRaise wait now and every one that begins until lower().
  void raise();
  // Undoes raise and cut_all_after.
  void lower();
  [[nodiscard]] bool raised() const;
  // Waits up to `grace` for the registered waits to end by themselves, then
  // cuts those left, and from then on every wait as it begins, of either kind,
  // until lower(); the number cut.
  size_t cut_all_after(std::chrono::milliseconds grace);

 private:
  friend class SocketWait;
  struct Entry {
    int sock;
    SocketWaitKind kind;
  };
  // Registers the wait; cuts it at once when raised and it is CutAtRaise.
  void enter(int sock, SocketWaitKind kind);
  void leave(int sock);

  mutable std::mutex mutex_;
  std::condition_variable left_;  // a wait ended
  bool raised_ = false;
  bool cut_every_wait_ = false;
  std::vector<Entry> waits_;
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
