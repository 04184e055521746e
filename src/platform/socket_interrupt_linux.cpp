#include "platform/socket_interrupt.h"

#include <sys/socket.h>

#include <algorithm>

namespace {

// SHUT_RDWR wakes every waiter on the socket: a connect still in progress is
// dropped, a recv sees the end of the stream, a send fails.
void cut(int sock) { (void)::shutdown(sock, SHUT_RDWR); }

}  // namespace

void SocketInterrupt::raise() {
  std::lock_guard<std::mutex> lock(mutex_);
  raised_ = true;
  for (const Entry& wait : waits_) {
    if (wait.kind == SocketWaitKind::CutAtRaise) cut(wait.sock);
  }
}

void SocketInterrupt::lower() {
  std::lock_guard<std::mutex> lock(mutex_);
  raised_ = false;
  cut_every_wait_ = false;
}

bool SocketInterrupt::raised() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return raised_;
}

size_t SocketInterrupt::cut_all_after(std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> lock(mutex_);
  (void)left_.wait_for(lock, grace, [this] { return waits_.empty(); });
  cut_every_wait_ = true;
  for (const Entry& wait : waits_) cut(wait.sock);
  return waits_.size();
}

void SocketInterrupt::enter(int sock, SocketWaitKind kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  waits_.push_back({sock, kind});
  if (cut_every_wait_ || (raised_ && kind == SocketWaitKind::CutAtRaise)) cut(sock);
}

void SocketInterrupt::leave(int sock) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto at = std::find_if(waits_.begin(), waits_.end(), [sock](const Entry& wait) { return wait.sock == sock; });
  if (at != waits_.end()) waits_.erase(at);
  left_.notify_all();
}

SocketWait::SocketWait(SocketInterrupt* interrupt, int sock, SocketWaitKind kind)
    : interrupt_(sock >= 0 ? interrupt : nullptr), sock_(sock) {
  if (interrupt_) interrupt_->enter(sock, kind);
}

SocketWait::~SocketWait() {
  if (interrupt_) interrupt_->leave(sock_);
}
