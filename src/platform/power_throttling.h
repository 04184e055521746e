#pragma once
// Process power throttling. Linux does not slow a process down for efficiency
// nor coarsen its timers when its window is hidden, so there is nothing to opt
// out of: the call reports success.
[[nodiscard]] bool disable_process_power_throttling();
