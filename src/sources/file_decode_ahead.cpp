/*
 * Runs one whole-file decode on its own thread and hands the result, or the exception it threw, to
 * a single taker. The thread writes the result, the log text and the failure without a lock, since
 * the taker reads them after the join; cancel and finished are atomic because both sides use them
 * while the decode runs.
 */
#include "sources/file_decode_ahead.h"

#include <chrono>
#include <utility>

#include "platform/process_signals.h"

namespace {

// How often a taker waiting on the decode looks at its stop flag.
constexpr std::chrono::milliseconds kStopPollInterval{10};

}  // namespace

FileDecodeAhead::~FileDecodeAhead() {
  cancel.store(true);
  if (thread.joinable()) thread.join();
}

void start_file_decode_ahead(FileDecodeAhead& ahead, const std::string& path) {
  ahead.cancel.store(false);
  ahead.pending = true;
  // Cleared before the thread exists; a later store could overwrite the thread's true and leave a
  // taker polling forever.
  ahead.finished.store(false);
  ahead.thread = std::thread([&ahead, path] {
    const ThreadFaultStack fault_stack;
    try {
      ahead.decoded = audio_preflight_decode(path, ahead.log_text, &ahead.cancel);
    } catch (...) {
      // An exception that left the thread function would end the program, so it is kept for the
      // taker.
      ahead.failure = std::current_exception();
    }
    ahead.finished.store(true);
  });
}

void hand_in_decoded_file(FileDecodeAhead& ahead, std::vector<int16_t> samples) {
  ahead.decoded = PreflightDecode{};
  ahead.decoded.samples = std::move(samples);
  ahead.pending = true;
}

bool file_decode_ahead_pending(const FileDecodeAhead& ahead) { return ahead.pending; }

PreflightDecode take_file_decode_ahead(FileDecodeAhead& ahead, std::string& log_text,
                                       const std::atomic<bool>* stop) {
  while (stop != nullptr && !ahead.finished.load()) {
    // Raising cancel does not leave the loop: the decode must still return and set finished. With
    // a null stop the join alone waits.
    if (stop->load()) ahead.cancel.store(true);
    std::this_thread::sleep_for(kStopPollInterval);
  }
  if (ahead.thread.joinable()) ahead.thread.join();
  ahead.pending = false;
  // The lines are passed on before the rethrow, so a failed decode still gets its text to the
  // caller.
  log_text += std::exchange(ahead.log_text, std::string());
  if (ahead.failure) std::rethrow_exception(std::exchange(ahead.failure, nullptr));
  return std::exchange(ahead.decoded, PreflightDecode{});
}

PreflightDecode decode_whole_file(const std::string& path, FileDecodeAhead* ahead, const std::atomic<bool>& stop,
                                  std::string& log_text) {
  if (ahead != nullptr && file_decode_ahead_pending(*ahead)) return take_file_decode_ahead(*ahead, log_text, &stop);
  return audio_preflight_decode(path, log_text, &stop);
}
