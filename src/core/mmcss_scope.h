#pragma once
// Real-time scheduling for one audio thread, held for the thread's lifetime:
// joins the task's real-time class at the given level, raises the thread
// priority, and leaves the class when the scope ends (the raised thread
// priority stays until the thread ends). Failures are only recorded in the
// flags and the empty handle; the thread runs on at whatever it got. Must be
// built and ended on the same thread.
#include <cstdint>
#include <string>

#include "platform/thread_priority.h"

struct MmcssScope {
  MmcssScope(const char* task_name, int32_t mmcss_priority, int32_t thread_priority);
  ~MmcssScope();
  MmcssScope(const MmcssScope&) = delete;
  MmcssScope& operator=(const MmcssScope&) = delete;

  std::string task_name;       // "Audio", "Capture", "Pro Audio"
  int32_t mmcss_priority = 0;  // -2 very low .. 2 critical
  int32_t thread_priority = 0; // 1 above normal, 2 highest
  RealtimeClassToken handle;   // handle.joined is false when the registration failed
  uint32_t task_index = 0;     // real-time priority granted, 0 when the registration failed
  bool mmcss_priority_ok = false;
  bool thread_priority_ok = false;
};
