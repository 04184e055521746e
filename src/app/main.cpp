#include <cstring>

#include "alac/alac352_selftest.h"
#include "core/fault_handlers.h"
#include "platform/power_throttling.h"
#include "platform/process_signals.h"
#include "ui/gui_main.h"

namespace {

// The switch counts only as a whole, exact argument after the program path.
bool selftest_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], "--alac352-selftest") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  install_fault_handlers();
  (void)disable_process_power_throttling();
  ignore_broken_pipe_signal();
  if (selftest_requested(argc, argv)) return run_alac352_selftest(true);
  return run_gui_main(argc, argv);
}
