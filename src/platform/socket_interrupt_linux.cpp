#include "platform/socket_interrupt.h"

#include <sys/socket.h>

#include <algorithm>
#include <system_error>

namespace {

// SHUT_RDWR wakes every waiter on the socket: a connect still in progress is
// dropped, a recv sees the end of the stream, a send fails.
void shut(int sock) { (void)::shutdown(sock, SHUT_RDWR); }

}  // namespace

SocketInterrupt::SocketInterrupt(SocketInterruptBounds bounds) : bounds_(bounds) {}

SocketInterrupt::~SocketInterrupt() { lower(); }

void SocketInterrupt::cut_entry(Entry& wait) {
  if (wait.cut) return;
  shut(wait.sock);
  wait.cut = true;
}

void SocketInterrupt::raise() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (raised_) return;
  raised_ = true;
  ++generation_;
  raised_at_ = Clock::now();
  requests_cut_ = 0;
  for (Entry& wait : waits_) {
    if (wait.kind == SocketWaitKind::CutAtRaise) {
      cut_entry(wait);
    } else {
      wait.cut_at = raised_at_ + bounds_.grace;
    }
  }
  // lower() took the last raise's thread away, so none is held here.
  try {
    cutter_ = std::thread(&SocketInterrupt::cut_when_due, this, generation_);
  } catch (const std::system_error&) {
    // No thread to be had: the waits left end at their own time-outs.
  }
}

void SocketInterrupt::lower() {
  std::thread cutter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    raised_ = false;
    for (Entry& wait : waits_) wait.cut_at = Clock::time_point::max();
    cutter = std::move(cutter_);
  }
  changed_.notify_all();
  if (cutter.joinable()) cutter.join();
}

bool SocketInterrupt::raised() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return raised_;
}

size_t SocketInterrupt::requests_cut_after_grace() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_cut_;
}

void SocketInterrupt::cut_when_due(uint64_t generation) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A raise that follows a lower before this thread was joined has a thread of its own.
  while (raised_ && generation_ == generation) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (Entry& wait : waits_) {
      if (wait.cut) continue;
      if (wait.cut_at <= now) {
        cut_entry(wait);
        if (wait.kind == SocketWaitKind::CutAfterGrace) ++requests_cut_;
      } else {
        next = std::min(next, wait.cut_at);
      }
    }
    if (next == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      (void)changed_.wait_until(lock, next);
    }
  }
}

void SocketInterrupt::enter(int sock, SocketWaitKind kind) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry wait{sock, kind, Clock::time_point::max(), false};
    if (raised_) {
      const Clock::time_point now = Clock::now();
      switch (kind) {
        case SocketWaitKind::CutAtRaise: cut_entry(wait); break;
        case SocketWaitKind::CutAfterGrace:
          wait.cut_at = raised_at_ + bounds_.grace;
          if (wait.cut_at <= now) cut_entry(wait);
          break;
        case SocketWaitKind::Courtesy: wait.cut_at = now + bounds_.courtesy; break;
      }
    }
    waits_.push_back(wait);
  }
  changed_.notify_all();
}

void SocketInterrupt::leave(int sock) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto at = std::find_if(waits_.begin(), waits_.end(), [sock](const Entry& wait) { return wait.sock == sock; });
  if (at != waits_.end()) waits_.erase(at);
}

SocketWait::SocketWait(SocketInterrupt* interrupt, int sock, SocketWaitKind kind)
    : interrupt_(sock >= 0 ? interrupt : nullptr), sock_(sock) {
  if (interrupt_) interrupt_->enter(sock, kind);
}

SocketWait::~SocketWait() {
  if (interrupt_) interrupt_->leave(sock_);
}
