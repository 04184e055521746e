// A stop during a host-name lookup that never returns, end to end, run by the
// test of the same name inside a user, network and mount namespace of its own
// ("unshare --user --map-root-user --net --mount"), whose only name server
// never answers (silent_resolver.h). The worker looks up the typed host name;
// once the query is seen to wait at the silent server, the user stops, and the
// worker must end within two seconds. Prints a "FAIL: " line per failed check and exits 1 when there
// is any.
#include <iostream>

#include "support/child_checks.h"
#include "support/temp_dir_log_capture.h"
#include "support/silent_resolver.h"
#include "support/netns.h"
#include "support/starvation_report.h"
#include "support/worker_emulator_support.h"

using namespace std::chrono_literals;

namespace {

std::string host_lookup_stop_run() {
  ChildChecks c;
  const duv_test::ScopedTempCwd dir;
  c.check(run_ip({"link", "set", "lo", "up"}).empty(), "loopback up");
  const SilentResolver resolver(dir.path());
  c.check(resolver.error().empty(), resolver.error());
  if (!c.report.empty()) return c.report;

  const duv_test::TempDirLogCapture log;
  playback_test::write_play_settings(SourceKind::TestTone);
  std::chrono::milliseconds took{};
  {
    playback_test::WorkerRunner worker("receiver.lookup-never-returns.test:7000", 1702);
    c.check(resolver.query_arrived(30000), "the lookup's query reached the name server; " + duv_test::host_load_text());
    const auto stopped = std::chrono::steady_clock::now();
    request_stop(StopSource::UserButton, "test_user_stop");
    c.check(worker.finish(90s), "the worker ended");
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
  }
  c.check(took < 2000ms, "stop to worker end took " + std::to_string(took.count()) + " ms; " +
                             duv_test::host_load_text());
  c.note("[ measured ] stop during a host-name lookup that never returns, to worker end: " +
         std::to_string(took.count()) + " ms");
  c.check(log.lines_with("was still being looked up when playback was stopped").size() == 1,
          "the abandoned lookup is reported");
  c.check(log.lines_with("could not be resolved").empty(), "an abandoned lookup reported as a failed one");
  c.check(!g_state.playback_active.load(), "playback flag cleared");
  c.check(playback_test::control_session_leftovers().empty(),
          "control session left: " + playback_test::control_session_leftovers());
  return c.report;
}

}  // namespace

int main() {
  const std::string report = host_lookup_stop_run();
  std::cout << report << std::flush;
  return report.find("FAIL: ") == std::string::npos ? 0 : 1;
}
