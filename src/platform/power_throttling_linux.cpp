/*
 * Keeps no state and makes no system call; always true.
 */
#include "platform/power_throttling.h"

bool disable_process_power_throttling() { return true; }
