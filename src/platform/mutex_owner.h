#pragma once
// Whether the calling thread holds a std::mutex, for debug checks of a lock
// rule. The answer is exact about the caller's own holding; it never decides
// anything at run time.
#include <mutex>

[[nodiscard]] bool mutex_held_by_caller(std::mutex& mutex);
