/*
 * Joins the calling thread to a real-time class, applies the class priority only if the join
 * succeeded, then sets the plain thread priority whether or not it did.
 */
#include "core/mmcss_scope.h"

MmcssScope::MmcssScope(const char* task, int32_t scheduler_priority, int32_t priority)
    : task_name(task == nullptr ? "" : task), mmcss_priority(scheduler_priority), thread_priority(priority) {
  handle = join_realtime_class(task_name);
  if (handle.joined) {
    mmcss_priority_ok = set_realtime_class_priority(handle, mmcss_priority);
    task_index = static_cast<uint32_t>(handle.priority);
  }
  thread_priority_ok = set_current_thread_priority_level(thread_priority);
}

MmcssScope::~MmcssScope() { leave_realtime_class(handle); }
