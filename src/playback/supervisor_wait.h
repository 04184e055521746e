#pragma once
// The bounded wait of the session supervisors: up to `slices` sleeps of
// 100 ms, each preceded by a look at both stop flags, so a stop is noticed
// within one slice.
#include <atomic>
#include <cstdint>

// True when a flag was set before all slices were slept.
bool wait_in_stop_slices(uint32_t slices, const std::atomic<bool>& own_stop, const std::atomic<bool>& session_stop);

enum class SliceWaitEnd { Slept, Stopped, CutShort };
// The same wait, also cut short when `cut_short` (asked before every slice,
// after the flags) says so.
SliceWaitEnd wait_in_slices_until(uint32_t slices, const std::atomic<bool>& own_stop,
                                  const std::atomic<bool>& session_stop, bool (*cut_short)());
