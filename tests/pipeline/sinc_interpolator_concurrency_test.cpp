// The sinc reader's inner loop is compiled apart from the rest of the reader,
// with flags of its own; under ThreadSanitizer its writes must still be seen,
// or a thread that takes a packet's samples without waiting for the reader
// would race with it unnoticed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include "pipeline/sinc_interpolator.h"

namespace {

#if defined(__SANITIZE_THREAD__)
// One thread reads a frame into `out`; this one takes the frame once it sees
// a flag set with no ordering, which orders nothing between the two.
[[noreturn]] void take_the_output_without_waiting_for_the_reader() {
  const std::vector<int16_t> window(2 * 200, 1000);
  std::vector<int16_t> out(2);
  std::atomic<bool> written{false};
  std::thread reader([&] {
    read_stereo_sinc(window, static_cast<double>(kSincHalfTaps - 1), 1.0, 1, out.data());
    written.store(true, std::memory_order_relaxed);
  });
  while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
  [[maybe_unused]] volatile int16_t taken = out[0];
  reader.join();
  std::exit(0);  // the sanitizer turns this into its own status if it reported
}

TEST(SincReaderConcurrency, AnUnorderedTakeOfTheReadersOutputIsReported) {
  EXPECT_EXIT(take_the_output_without_waiting_for_the_reader(),
              [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); },
              "ThreadSanitizer: data race");
}
#endif

}  // namespace
