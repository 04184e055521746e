#pragma once
// An external program whose standard output the caller reads through a pipe.
// The program is found on the search path and started with an argument vector:
// no shell ever sees an argument. Its standard input is /dev/null and its error
// output is the caller's. Every started child is reaped by finish or abandon.
// One thread owns a pipe record; different records may be used on different
// threads at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ChildOutputPipe {
  int pid = -1;      // -1 when no child is running
  int read_fd = -1;  // read end of the child's standard output
};

// Starts argv[0] found on PATH; false (nothing to reap) when the program
// cannot be started, e.g. when it is not on the search path.
[[nodiscard]] bool start_child_output_pipe(const std::vector<std::string>& argv, ChildOutputPipe& child);
// Reads up to capacity bytes: the count, 0 at the end of the output, -1 on an
// error or with no pipe. Blocks until the child writes or ends.
[[nodiscard]] long read_child_output(ChildOutputPipe& child, uint8_t* buffer, size_t capacity);
// Waits at most timeout_ms for output (or the end of it) to be ready to read:
// true when a read would not block, false when the time ran out. Lets a
// reader that must stay cancellable wait on a child that writes nothing yet.
[[nodiscard]] bool wait_child_output(const ChildOutputPipe& child, int timeout_ms);
// Closes the pipe and waits for the child: its exit status, 128 + the signal
// number when a signal ended it, -1 when there was no child.
int finish_child_output_pipe(ChildOutputPipe& child);
// Ends a child whose output is no longer wanted: closes the pipe, kills it
// when it still runs, and reaps it. Harmless on an empty record.
void abandon_child_output_pipe(ChildOutputPipe& child);
