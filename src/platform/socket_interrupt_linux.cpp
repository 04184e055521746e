#include "platform/socket_interrupt.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>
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
  std::thread finished;
  {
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
    finished = start_cutter_if_due();
  }
  if (finished.joinable()) finished.join();
}

std::thread SocketInterrupt::start_cutter_if_due() {
  const bool due = std::any_of(waits_.begin(), waits_.end(), [](const Entry& wait) {
    return !wait.cut && wait.cut_at != Clock::time_point::max();
  });
  if (!due || cutter_running_) return {};
  // The thread of an earlier cut that found nothing more to do; joined by the caller.
  std::thread finished = std::move(cutter_);
  try {
    cutter_ = std::thread(&SocketInterrupt::cut_when_due, this, generation_);
    cutter_running_ = true;
  } catch (const std::system_error&) {
    // No thread to be had: the waits left end at their own time-outs.
  }
  return finished;
}

void SocketInterrupt::lower() {
  std::thread cutter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    raised_ = false;
    for (Entry& wait : waits_) wait.cut_at = Clock::time_point::max();
    cutter = std::move(cutter_);
    cutter_running_ = false;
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
  // Ends when nothing is left to cut (a wait that begins later starts another),
  // at lower(), or at a later raise, which has a thread of its own.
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
    if (next == Clock::time_point::max()) break;
    (void)changed_.wait_until(lock, next);
  }
  if (generation_ == generation) cutter_running_ = false;
}

void SocketInterrupt::enter(int sock, SocketWaitKind kind) {
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry wait{sock, kind, Clock::time_point::max(), false};
    if (raised_) {
      const Clock::time_point now = Clock::now();
      switch (kind) {
        case SocketWaitKind::CutAtRaise: cut_entry(wait); break;
        case SocketWaitKind::CutAfterGrace:
          wait.cut_at = raised_at_ + bounds_.grace;
          if (wait.cut_at <= now) {
            cut_entry(wait);
            ++requests_cut_;
          }
          break;
        case SocketWaitKind::Courtesy: wait.cut_at = now + bounds_.courtesy; break;
      }
    }
    waits_.push_back(wait);
    if (raised_) finished = start_cutter_if_due();
  }
  changed_.notify_all();
  if (finished.joinable()) finished.join();
}

void SocketInterrupt::leave(int sock) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto at = std::find_if(waits_.begin(), waits_.end(), [sock](const Entry& wait) { return wait.sock == sock; });
    if (at != waits_.end()) waits_.erase(at);
  }
  // The thread that would cut it looks again, and ends when nothing is left.
  changed_.notify_all();
}

SocketWait::SocketWait(SocketInterrupt* interrupt, int sock, SocketWaitKind kind)
    : interrupt_(sock >= 0 ? interrupt : nullptr), sock_(sock) {
  if (interrupt_) interrupt_->enter(sock, kind);
}

SocketWait::~SocketWait() {
  if (interrupt_) interrupt_->leave(sock_);
}
