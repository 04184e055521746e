#pragma once
// Process-wide signal facilities and the raw file and process calls that the
// fault handlers may make. The three installers run once on main's thread
// before other threads start; every other function may run on any thread,
// inside a signal handler too.
#include <cstddef>

using FaultSignalHandler = void (*)(int signal_number);

// Gives the calling thread an alternate signal stack, so that a handler still
// runs when the fault was a stack overflow. False when the stack could not be set.
[[nodiscard]] bool install_fault_signal_stack();
// Gives a worker thread an alternate signal stack of its own for as long as the
// scope lives (the one above serves main's thread only), so a stack overflow on
// that thread still reaches the fault handler. Construct it first thing in the
// thread function and end it on the same thread; without memory the thread
// simply runs without one.
class ThreadFaultStack {
 public:
  ThreadFaultStack();
  ~ThreadFaultStack();
  ThreadFaultStack(const ThreadFaultStack&) = delete;
  ThreadFaultStack& operator=(const ThreadFaultStack&) = delete;
  [[nodiscard]] bool installed() const { return memory_ != nullptr; }

 private:
  void* memory_ = nullptr;
};

// Installs a handler for one signal, run on the alternate stack; false on failure.
[[nodiscard]] bool install_fault_signal_handler(int signal_number, FaultSignalHandler handler);
// A write to a closed socket or pipe must fail with EPIPE, never end the process.
void ignore_broken_pipe_signal();
// Ends the process at once with the given code: no exit-time destruction, no
// stream flushing. Async-signal-safe.
[[noreturn]] void exit_process_now(int code);
// write(2) of the whole buffer to an open descriptor, retrying short writes and
// EINTR; failures are swallowed. Async-signal-safe.
void write_all_fd(int fd, const char* data, size_t size);
// Opens a file for appending (created when missing, readable and writable by
// others as the umask allows); -1 when it cannot be opened. Async-signal-safe.
[[nodiscard]] int open_append_fd(const char* path);
void close_fd(int fd);
// Kernel id of the calling thread. Async-signal-safe.
[[nodiscard]] long current_thread_id();
[[nodiscard]] long current_process_id();
