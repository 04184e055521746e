#include <cstring>

#include "alac/alac352_selftest.h"
#include "ui/gui_main.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], "--alac352-selftest") == 0) return run_alac352_selftest(true);
  }
  return run_gui_main(argc, argv);
}
