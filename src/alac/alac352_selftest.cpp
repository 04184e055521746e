#include "alac/alac352_selftest.h"

#include <cstdio>

// Stand-in until the own encoder lands: reports that no check could run.
int run_alac352_selftest(bool print) {
  if (print) std::puts("ALAC352_SELFTEST: encoder not built");
  return 1;
}
