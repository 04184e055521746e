#pragma once
// The lines the window writes while it starts: what the build and its
// defaults are, for the console and the diagnostic log.

void log_volume_policy_lines();
void log_startup_lines_before_endpoints();
void log_startup_lines_after_timers();
