#pragma once
// What the host kept from every thread of the test at once: a thread of the
// test process that sleeps a millisecond at a time and notes each wake that
// came much later than asked, less what it waited for a core (a busy host
// keeps one thread waiting, not all of them). A virtual machine whose cores
// the hypervisor takes away, or a host frozen whole, stops the program, its
// peers and this thread alike; the program cannot be blamed for audio or time
// it could not have made while nothing ran. A judge of real-time behaviour
// asks for the stalls within its window and excuses no more than they
// explain; its failure text names them.
//
//   const int64_t from = duv_test::host_stall_clock_ns();   // starts the witness
//   ...the real-time span under test...
//   const int64_t to = duv_test::host_stall_clock_ns();
//   duv_test::longest_host_stall_ns(from, to)  // 0 when the host never stalled
#include <cstdint>
#include <string>
#include <vector>

namespace duv_test {

// A wake that came more than this late, besides any wait for a core, counts
// as a stall: far below what a real-time judge allows.
inline constexpr int64_t kHostStallFloorNs = 60'000'000;

// One stall: it began at `start_ns` on the steady clock and lasted `length_ns`.
struct HostStall {
  int64_t start_ns = 0;
  int64_t length_ns = 0;
};

// The steady clock now, in ns; the witness runs from the first call on
// (a process-wide thread, joined when the process exits).
[[nodiscard]] int64_t host_stall_clock_ns();

// The stalls that overlap [from_ns, to_ns], oldest first. Waits for the
// witness to have watched up to to_ns (or now, if sooner), so that a stall
// that has just ended is among them. A forked child has no witness of its
// own: it hears of no stall after the fork.
[[nodiscard]] std::vector<HostStall> host_stalls_between(int64_t from_ns, int64_t to_ns);

// The witness's own time on a core so far, in ns (0 in a forked child): a
// judge's work, which a judge of the process's own load leaves out.
[[nodiscard]] int64_t host_stall_witness_cpu_ns();

// The longest of them, 0 when none.
[[nodiscard]] int64_t longest_host_stall_ns(int64_t from_ns, int64_t to_ns);

// The part of [from_ns, to_ns] that the stalls cover.
[[nodiscard]] int64_t host_stalled_ns(int64_t from_ns, int64_t to_ns);

// The part of [from_ns, to_ns] that `stalls` cover: the witness's, or a
// timeline recorded for a judge's table.
[[nodiscard]] int64_t stalled_ns_of(const std::vector<HostStall>& stalls, int64_t from_ns, int64_t to_ns);

// "host stalls: none over 60 ms" or "host stalls: 3 over 60 ms, longest 1150 ms
// (at +2.71 s), 1830 ms in all", times from `from_ns`.
[[nodiscard]] std::string host_stalls_text(int64_t from_ns, int64_t to_ns);

}  // namespace duv_test
