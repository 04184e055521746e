// The output list against pactl's view of a real daemon, sink choice, and the
// behaviour without any sound server.
#include "sources/render_endpoints.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "capture_harness.h"
#include "support/pulse_test_daemon.h"
#include "sources/wasapi_loopback_bind.h"
#include "sources/wasapi_loopback_capture.h"

namespace {

using namespace std::chrono_literals;

// Returns the rest of each line that holds key, in the order of the text. Lines without key are
// skipped, and tabs inside a value are kept, which the description check relies on.
std::vector<std::string> pactl_lines_after(const std::string& text, const std::string& key) {
  std::vector<std::string> values;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(key);
    if (at != std::string::npos) values.push_back(line.substr(at + key.size()));
  }
  return values;
}

// Two sinks share the description "Same", so only the ids tell them apart, and entries are
// compared with pactl position by position. The default is moved to out44 so that the default flag
// is checked on a sink other than the first.
TEST(RenderEndpoints, ListMatchesPactlWithTextsEscaped) {
  duv_test::PulseTestDaemon daemon({{"out48", "float32le", 48000, 2, "Main\tOut"},
                                    {"out44", "s16le", 44100, 2, "Same"},
                                    {"other", "s16le", 44100, 2, "Same"}});
  ASSERT_TRUE(daemon.ready());
  ASSERT_EQ(daemon.pactl({"set-default-sink", "out44"}).exit_code, 0);
  std::string error;
  const std::vector<WasapiEndpointEntry> entries = enumerate_wasapi_render_endpoints(error);
  EXPECT_TRUE(error.empty()) << error;

  const duv_test::ChildResult short_list = daemon.pactl({"list", "short", "sinks"});
  std::vector<std::string> names;
  std::istringstream in(short_list.stdout_text);
  // Each short line starts with the sink's index and its name. Both are read, and only the name is
  // kept.
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string index;
    std::string name;
    fields >> index >> name;
    names.push_back(name);
  }
  const std::vector<std::string> descriptions =
      pactl_lines_after(daemon.pactl({"list", "sinks"}).stdout_text, "Description: ");
  const std::string default_sink = duv_test::trim_line(daemon.pactl({"get-default-sink"}).stdout_text);
  // The loop and the fixed indexes below read all three lists by the same position, so unequal
  // sizes must end the test here.
  ASSERT_EQ(entries.size(), names.size());
  ASSERT_EQ(descriptions.size(), names.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].endpoint_id, names[i]);
    EXPECT_EQ(entries[i].is_default, names[i] == default_sink) << names[i];
    EXPECT_TRUE(entries[i].is_active);
  }
  EXPECT_EQ(descriptions[0], "Main\tOut");
  // pactl prints the tab raw, while the list must carry it as the four characters \x09.
  EXPECT_EQ(entries[0].friendly_name, "Main\\x09Out");
  EXPECT_EQ(entries[1].friendly_name, "Same");
  EXPECT_EQ(entries[2].friendly_name, "Same");
}

TEST(RenderEndpoints, NoServerGivesEmptyListAndClearErrors) {
  const duv_test::ScopedEnv nowhere("PULSE_SERVER", "unix:/nonexistent/duv-no-daemon/native");
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  EXPECT_TRUE(enumerate_wasapi_render_endpoints(error).empty());
  EXPECT_NE(error.find("sound server unavailable"), std::string::npos) << error;
  EXPECT_NE(error.find("0x88890010"), std::string::npos) << error;

  duv_test::CaptureHarness capture(WasapiCaptureConfig{});
  // The capture must finish by itself before stop() is called; otherwise the error checked below
  // could not be told from the effect of the stop.
  ASSERT_TRUE(duv_test::wait_until([&] { return capture.finished(); }, 10s));
  capture.stop();
  EXPECT_EQ(capture.result().error, "CoCreateInstance(MMDeviceEnumerator) failed 0x88890010");
  EXPECT_EQ(capture.result().callbacks, 0u);
  // The thread role line is expected once even though the capture failed. The text ends at
  // "registered=", so the outcome of the registration is not judged.
  EXPECT_EQ(
      capture.lines_with("duVUrav RC3A_MINIMIZE_MMCSS_THREAD: role=wasapi_capture task=Capture registered=").size(),
      1u);
  // One limit covers both the enumeration and the capture. It is tighter than the 10 s wait above,
  // so a capture that ends after 9 s still fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST(LoopbackBind, SinkChoice) {
  const std::vector<AudioSinkInfo> sinks = {{"a", ""}, {"b\x01", ""}, {"c", ""}};
  // The rows fix the order of the rules. A negative index takes the default even when the wanted
  // name exists: -1 with "a" wanted and "c" as default gives 2. Otherwise the name wins, then an
  // index within the list, then the default. Index 3 is already out of range for three sinks, and
  // nullopt is left when the default is not listed either.
  const struct {
    const char* name;
    int32_t index;
    std::string wanted;
    std::string default_sink;
    std::optional<size_t> chosen;
  } cases[] = {
      {"negative ordinal takes the default", -1, "a", "c", 2},
      {"the named sink wins over its old ordinal", 0, "c", "a", 2},
      {"names compare in escaped form", 2, "b\\x01", "a", 1},
      {"unknown name falls back to the ordinal", 1, "gone", "a", 1},
      {"ordinal out of range takes the default", 3, "", "b\x01", 1},
      {"nothing to take", 7, "gone", "missing", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_loopback_sink(sinks, c.default_sink, c.index, c.wanted), c.chosen) << c.name;
  // An empty list gives no choice, even with a default named.
  EXPECT_EQ(choose_loopback_sink({}, "a", -1, ""), std::nullopt);
}

TEST(LoopbackBind, BufferDurationAndStatusTexts) {
  // Pairs of configured and requested milliseconds: 0 selects 60, 5 is raised to 10, 60 passes
  // unchanged and 5000 is cut to 2000.
  const std::pair<uint32_t, uint32_t> durations[] = {{0, 60}, {5, 10}, {60, 60}, {5000, 2000}};
  for (const auto& [configured, requested] : durations) EXPECT_EQ(loopback_buffer_ms(configured), requested);
  EXPECT_EQ(hresult_text(kAudioFail), "0x80004005");
  EXPECT_EQ(hresult_text(0), "0x0");
  EXPECT_EQ(hresult_text(kAudioDeviceInvalidated), "0x88890004");
  for (const uint32_t code :
       {kAudioDeviceInvalidated, kAudioServiceNotRunning, kAudioResourcesInvalidated, kAudioDeviceNotConnected}) {
    EXPECT_TRUE(is_capture_invalidation_code(code)) << hresult_text(code);
  }
  EXPECT_FALSE(is_capture_invalidation_code(kAudioFail));
  EXPECT_FALSE(is_capture_invalidation_code(kAudioOk));
}

TEST(LoopbackBind, StaleRebindRequests) {
  // The reason decides what is compared. For a changed default, a request is stale once the
  // capture is bound to the named device, and the sink index does not count: 0 against 3 is still
  // stale. For a removed device, it is current only while both id and index match the binding, so
  // "a" at 3 against "a" at 4 is stale.
  const struct {
    const char* reason;
    const char* device;
    uint32_t sink_index;
    const char* bound;
    uint32_t bound_sink_index;
    bool stale;
  } cases[] = {
      {"default_render_device_changed", "b", 0, "a", 3, false},
      {"default_render_device_changed", "b", 0, "b", 3, true},  // an earlier re-bind already took the new default
      {"bound_device_removed", "a", 3, "a", 3, false},
      {"bound_device_removed", "a", 3, "b", 4, true},  // the capture left the removed sink already
      {"bound_device_removed", "a", 3, "a", 4, true},  // for another sink loaded under the removed one's name
  };
  for (const auto& c : cases) {
    BoundLoopbackDevice bound;
    bound.device_id = c.bound;
    bound.sink_index = c.bound_sink_index;
    EXPECT_EQ(is_stale_rebind_request(c.reason, c.device, c.sink_index, bound), c.stale)
        << c.reason << " " << c.device << "#" << c.sink_index << " bound " << c.bound << "#" << c.bound_sink_index;
  }
}

}  // namespace
