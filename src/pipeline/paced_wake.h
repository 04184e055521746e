#pragma once
// The clock wake of an engine thread that runs at the sender's pace. While the
// sender takes a packet at each of its deadlines, the translator and the audio
// worker need not be woken for each block or packet: each wakes on the clock
// once per packet and takes what came meanwhile, so a hand-off costs neither
// side a system call. A stop, flush or clear is then seen within one packet.
#include <cstdint>

// Whether the sender takes packets at the pace of its clock: it runs, is not
// paused and is not behind. A sender behind its clock after a stall sends what
// fell due at four times real time, and the threads before it must answer
// each take (signalled) rather than a packet later. The handle's mutex is held.
struct StreamHandle;
[[nodiscard]] bool sender_keeps_its_pace(const StreamHandle& handle);

// The paced wake after `last_tick_ns` (CLOCK_MONOTONIC ns; 0: none yet): one
// packet's time later; the first, and one after the thread fell behind, half a
// packet from `now_ns`, so it lands between the sender's takes rather than on
// them. Never more than one packet after `now_ns`.
[[nodiscard]] int64_t next_paced_wake_ns(int64_t last_tick_ns, int64_t now_ns);
