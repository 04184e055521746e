#pragma once
// How starved the host was while a test ran on the real clock, for the end of
// its failure message: a pitch or continuity failure can then be read as the
// program's own or as a machine that gave the sender no time.
#include <string>

#include "pipeline/stream_handle.h"

namespace duv_test {

// The host's load as the kernel sees it now: "host: loadavg=<1 5 15 min>
// runnable=<run queue> blocked=<in I/O> cpus=<usable cores>".
[[nodiscard]] std::string host_load_text();

// The sender's own lateness figures of the handle (late sends, schedule
// resets, the worst lateness, cache underflows), then the host's load.
[[nodiscard]] std::string starvation_report(StreamHandle& h);
// The same for the session's active stream handle, or the host's load alone
// when none is active.
[[nodiscard]] std::string active_stream_starvation_report();

}  // namespace duv_test
