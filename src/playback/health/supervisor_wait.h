#pragma once
// The bounded wait of the session supervisors: up to `slices` slices of
// 100 ms, each preceded by a look at both stop flags, so a stop is noticed
// within one slice. The slices end at fixed times from the wait's start, so a
// late wake-up shortens the slices after it instead of lengthening the wait.
// Time is read from and waited for on `clock` (the steady clock and a real
// sleep unless a test steps a fake one).
#include <atomic>
#include <cstdint>

#include "rtp/rtp_pacing.h"

// True when a flag was set before all slices were slept.
bool wait_in_stop_slices(uint32_t slices, const std::atomic<bool>& own_stop, const std::atomic<bool>& session_stop,
                         const SenderClock& clock = real_sender_clock());

enum class SliceWaitEnd { Slept, Stopped, CutShort };
// The same wait, also cut short when `cut_short` (asked before every slice,
// after the flags) says so.
SliceWaitEnd wait_in_slices_until(uint32_t slices, const std::atomic<bool>& own_stop,
                                  const std::atomic<bool>& session_stop, bool (*cut_short)(),
                                  const SenderClock& clock = real_sender_clock());
