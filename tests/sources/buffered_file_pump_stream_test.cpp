// The buffered file pump into a real type-103 stream handle: a file made by
// the ffmpeg program arrives bit-exact at the receiver emulator (FFmpeg's
// decoder judges the ALAC payloads); a handle whose FIFO is over its soft
// capacity refuses and the pump retries without losing a frame; a handle that
// is closed or has no encoder ends the pump.
#include <gtest/gtest.h>

#include <thread>

#include "support/ffmpeg_alac.h"
#include "pipeline/buffered_fifo_worker.h"
#include "pipeline/pcm_queues.h"
#include "pipeline/source_reservoir.h"
#include "pipeline/stream_binding.h"
#include "support/stream_capture.h"
#include "platform/process_signals.h"
#include "support/audio_file_fixture.h"
#include "sources/buffered_file_pump_handle.h"
#include "support/pump_watchdog.h"
#include "support/runtime_log_capture.h"
#include "support/starvation_report.h"

namespace {

using namespace std::chrono_literals;
using audio_fixture::ffmpeg_cli_decode;
using audio_fixture::make_tone_file;

Type103BufferedPlan pump_plan(uint32_t preroll_frames) {
  return Type103BufferedPlan{.accelerated_preroll_frames = preroll_frames,
                             .source_burst_frames = 5632,
                             .bridge_burst_blocks = 16,
                             .burst_rate_x1000 = 3000};
}

uint64_t frames_of(const std::string& end_line, const std::string& field) {
  const size_t at = end_line.find(field + "=");
  return at == std::string::npos ? 0 : std::stoull(end_line.substr(at + field.size() + 1));
}

// The receiver is held until the stream has drained: the pre-roll burst and
// every packet after it must wait in its socket, as they do for a receiver the
// machine does not schedule, and still arrive whole.
TEST(BufferedFilePumpStreamConcurrency, ARealFileArrivesBitExactThroughTheStream) {
  pipeline_test::Capture capture(pipeline_test::Capture::Start::Held);  // changes into its own directory first
  duv_test::RuntimeLogCapture log;
  const std::filesystem::path file = "tone.flac";
  ASSERT_TRUE(make_tone_file(file, 2.5, 44100, 2, {"-c:a", "flac"}));
  const std::vector<int16_t> expected_pcm = ffmpeg_cli_decode(file);
  ASSERT_EQ(expected_pcm.size(), 2u * 110250);

  StreamHandle h;
  StreamDataPathSettings settings = capture.settings(103, 2);
  settings.t103_preroll_frames = 44100;
  configure_stream_data_path(h, settings);
  ASSERT_TRUE(h.sender_enabled);
  SourceReservoir reservoir;
  init_source_reservoir(reservoir);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> resume{0};
  {
    StopWhen watchdog(stop, nullptr, 20s);
    run_direct_buffered_file_pump(file.string(), h, reservoir, pump_plan(44100), stop, 0, &resume, nullptr);
    EXPECT_FALSE(watchdog.timed_out());
  }
  EXPECT_EQ(resume.load(), 110250u);
  EXPECT_TRUE(reservoir.producer_done.load());
  ASSERT_EQ(log.texts_with("qoT103 DIRECT_BUFFERED_NATURAL_EOF_REACHED: frame_pos=110250 ").size(), 1u);
  ASSERT_TRUE(duv_test::wait_until([&] { return pipeline_test::drained(h); }, 20s));
  const std::vector<uint8_t> cookie = pipeline_test::cookie_of(h);
  ASSERT_TRUE(capture.release());
  ASSERT_TRUE(pipeline_test::closes_within(h, 10s));

  const std::string result = capture.peer.finish();
  pipeline_test::expect_clean(result);
  const auto payloads = pipeline_test::read_payloads(capture.payloads);
  const StreamHandleSnapshot sent = snapshot_stream_handle(h);
  ASSERT_EQ(payloads.size(), (110250u + 351) / 352)
      << "the sender encoded " << sent.alac_encoded_packets << " packets and sent " << sent.rtp_packets << "; "
      << duv_test::starvation_report(h);
  const ffmpeg_alac::DecodeResult decoded = ffmpeg_alac::decode(ffmpeg_alac::atom_wrapped_cookie(cookie), payloads);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  std::vector<int16_t> expected = expected_pcm;
  expected.resize(payloads.size() * 704, 0);  // the last packet's zero padding
  EXPECT_TRUE(decoded.pcm == expected);
}

// The handle's threads are held while the pump fills it, so its FIFO passes
// the soft capacity (16 s) and it refuses; once they run, the pump's retried
// block is taken and the file ends whole. The stream's pre-roll goes out at a
// high burst rate so that the playout stays short.
TEST(BufferedFilePumpStreamConcurrency, AHandleOverItsSoftCapacityRefusesAndNoFrameIsLost) {
  duv_test::ScopedTempCwd dir;
  duv_test::RuntimeLogCapture log;
  const std::filesystem::path file = "long.wav";
  ASSERT_TRUE(make_tone_file(file, 16.5, 44100, 2, {"-c:a", "pcm_s16le"}));
  constexpr uint64_t kTotal = 727650;  // 16.5 s

  pipeline_test::UdpSink udp;
  StreamHandle h;
  StreamDataPathSettings settings = pipeline_test::loopback_settings(udp.port, 103);
  settings.t103_preroll_frames = 352800;
  settings.t103_burst_rate_x1000 = 100000;
  configure_stream_data_path(h, settings);
  ASSERT_EQ(buffered_fifo_soft_cap_frames(h.t103_preroll_frames), 705600u);
  pipeline_test::hold_threads(h);

  SourceReservoir reservoir;
  init_source_reservoir(reservoir);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> resume{0};
  StopWhen watchdog(stop, nullptr, 40s);
  std::thread pump([&] {
    const ThreadFaultStack fault_stack;
    run_direct_buffered_file_pump(file.string(), h, reservoir, pump_plan(1000000), stop, 0, &resume, nullptr);
  });
  const bool refused = duv_test::wait_until(
      [&] { return log.texts_with("qoT103 DIRECT_BUFFERED_SOURCE_BACKPRESSURE").size() >= 2; }, 20s);
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.translator_started = false;
    h.audio_worker_started = false;
    start_homepod_translator(h);
    start_audio_worker(h);
  }
  pump.join();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(watchdog.timed_out());

  // Retries are logged every 128th time from the first, and the retried block
  // was taken whole: every frame of the file entered the stream once.
  const std::vector<std::string> retries = log.texts_with("qoT103 DIRECT_BUFFERED_SOURCE_BACKPRESSURE");
  EXPECT_EQ(retries.at(0).rfind("qoT103 DIRECT_BUFFERED_SOURCE_BACKPRESSURE: retries=1 frame_pos=", 0), 0u);
  EXPECT_NE(retries.at(0).find(" action=retry_same_internal_jumbo_no_drop no_loss_fifo=true"), std::string::npos);
  EXPECT_EQ(retries.at(1).rfind("qoT103 DIRECT_BUFFERED_SOURCE_BACKPRESSURE: retries=129 ", 0), 0u);
  const std::vector<std::string> end = log.texts_with("qoT103 DIRECT_BUFFERED_NATURAL_EOF_REACHED");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(frames_of(end[0], "frame_pos"), kTotal);
  EXPECT_GE(frames_of(end[0], "backpressure_retries"), 129u);
  EXPECT_EQ(resume.load(), kTotal);
  EXPECT_EQ(reservoir.ingress_frames.load(), kTotal);
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    EXPECT_EQ(h.pcm_ingress_frames, kTotal);
    EXPECT_EQ(h.pcm_overwritten_frames, 0u);
    EXPECT_GT(h.pcm_rejected_blocks, 0u);
  }
  EXPECT_TRUE(pipeline_test::closes_within(h, 30s));
  EXPECT_EQ(h.alac_encoded_packets, (kTotal + 351) / 352);
  EXPECT_EQ(h.packets_sent, h.alac_encoded_packets);
}

// A refusal that no retry could ever turn into acceptance ends the pump at
// once: the handle was closed, or it has no encoder (never bound).
TEST(BufferedFilePumpStreamConcurrency, AClosedHandleOrOneWithoutEncoderEndsThePump) {
  duv_test::ScopedTempCwd dir;
  const std::filesystem::path file = "tone.wav";
  ASSERT_TRUE(make_tone_file(file, 1.0, 44100, 2, {"-c:a", "pcm_s16le"}));
  duv_test::RuntimeLogCapture log;
  const std::string gone_line =
      "qoT103 DIRECT_BUFFERED_SOURCE_STREAM_GONE: frame_pos=0 retries=0 action=end_pump_stream_closed_or_without_encoder";
  const std::string end_line = "qoT103 DIRECT_BUFFERED_STOPPED_BEFORE_EOF: frame_pos=0 total_frames=44100 ";
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "without encoder");
    const size_t gone_before = log.texts_with(gone_line).size();
    const size_t end_before = log.texts_with(end_line).size();
    pipeline_test::UdpSink udp;
    StreamHandle h;
    if (closed) {
      configure_stream_data_path(h, pipeline_test::loopback_settings(udp.port, 103));
      ASSERT_TRUE(pipeline_test::closes_within(h, 5s));
    }
    ASSERT_FALSE(closed ? !h.closed : handle_encoder_available(h));
    SourceReservoir reservoir;
    init_source_reservoir(reservoir);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> resume{7};
    // Only a guard against a pump that never ends: that it ends at once is
    // judged by its log (the first push refused as gone, no retry), since
    // beside load the file's decode before the first push alone may take
    // seconds.
    StopWhen watchdog(stop, nullptr, 60s);
    run_direct_buffered_file_pump(file.string(), h, reservoir, pump_plan(44100), stop, 0, &resume, nullptr);
    EXPECT_FALSE(watchdog.timed_out()) << duv_test::host_load_text();
    EXPECT_EQ(resume.load(), 0u);
    EXPECT_TRUE(reservoir.producer_done.load());
    EXPECT_EQ(reservoir.ingress_frames.load(), 0u);
    EXPECT_EQ(log.texts_with(gone_line).size(), gone_before + 1);
    EXPECT_EQ(log.texts_with(end_line).size(), end_before + 1);
    EXPECT_TRUE(log.texts_with("qoT103 DIRECT_BUFFERED_SOURCE_BACKPRESSURE").empty());
  }
}

}  // namespace
