#include "playback/worker/tone_result_sink.h"

#include <atomic>

#include "core/log.h"

namespace {
std::atomic<ToneResultSink> g_tone_result_sink{nullptr};
}  // namespace

void set_tone_result_sink(ToneResultSink sink) { g_tone_result_sink.store(sink); }

void publish_tone_test_result(const std::string& text) {
  // Loaded once into a local, so unregistering in between cannot make the tested pointer null
  // before the call.
  if (ToneResultSink sink = g_tone_result_sink.load()) {
    sink(text);
    return;
  }
  log_line(text);
}
