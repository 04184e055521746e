#include "platform/mutex_owner.h"

#include <pthread.h>
#include <unistd.h>

bool mutex_held_by_caller(std::mutex& mutex) {
  // The C library records the thread id of the owner in every locked mutex of
  // the default kind; another thread may change it at any moment, but never
  // to or from the caller's own id.
  const int owner = __atomic_load_n(&mutex.native_handle()->__data.__owner, __ATOMIC_RELAXED);
  return owner == static_cast<int>(gettid());
}
