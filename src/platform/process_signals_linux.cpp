/*
 * Sets up signal handling and wraps the system calls that a fault handler uses. A handler
 * installed here runs on the alternate stack its thread registered: the static one from
 * install_fault_signal_stack, or the mapping a ThreadFaultStack owns. Without either, it runs on
 * the thread's ordinary stack.
 */
#include "platform/process_signals.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

namespace {
// Large enough for the crash writer's stack frames; SIGSTKSZ is not a constant
// on current glibc.
constexpr size_t kAltStackBytes = 64 * 1024;
alignas(16) uint8_t g_alt_stack[kAltStackBytes];
}  // namespace

bool install_fault_signal_stack() {
  stack_t stack{};
  stack.ss_sp = g_alt_stack;
  stack.ss_size = sizeof g_alt_stack;
  stack.ss_flags = 0;
  return sigaltstack(&stack, nullptr) == 0;
}

ThreadFaultStack::ThreadFaultStack() {
  void* memory = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackBytes;
  if (sigaltstack(&stack, nullptr) != 0) {
    // memory_ stays null, so the destructor will not unmap this again.
    munmap(memory, kAltStackBytes);
    return;
  }
  memory_ = memory;
}

ThreadFaultStack::~ThreadFaultStack() {
  if (memory_ == nullptr) return;
  // The stack is disabled before it is unmapped; otherwise a later signal would run on memory that
  // is gone.
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(memory_, kAltStackBytes);
}

bool install_fault_signal_handler(int signal_number, FaultSignalHandler handler) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK;
  return sigaction(signal_number, &action, nullptr) == 0;
}

void ignore_broken_pipe_signal() { std::signal(SIGPIPE, SIG_IGN); }

void exit_process_now(int code) { _exit(code); }

void write_all_fd(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 also ends the loop, which could otherwise spin forever without progress.
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

int open_append_fd(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

long current_thread_id() { return static_cast<long>(syscall(SYS_gettid)); }

long current_process_id() { return static_cast<long>(getpid()); }
