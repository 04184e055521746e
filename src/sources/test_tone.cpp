/*
 * Generates a 1 kHz stereo sine packet by packet, pushes it into the session's reservoir and
 * gathers the figures of the run. Each pass builds a packet, adds it to the level sums, submits
 * it, stamps it for the frame forensics and then sleeps against a deadline counted from the start.
 * After the loop the reservoir is marked as ended and the drain is awaited, and only then are the
 * result and the closing lines built. Setting session_stop ends both the loop and the drain wait,
 * but the result is still filled in and logged.
 */
#include "sources/test_tone.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/clock.h"
#include "core/env.h"
#include "core/log.h"
#include "core/text.h"

namespace {

// Eight packets of 352 frames, about 64 ms of sound.
constexpr uint64_t kMinimumAheadFrames = 2816;
constexpr double kToneAngularStep = 6283.185307179586;  // 2 pi x 1000 Hz
constexpr double kSampleRate = 44100.0;
// The factor is about 0.5012, or -6 dB, so the peak is about 16422 and the clamp in tone_sample
// has nothing to cut.
const double kToneAmplitude = std::pow(10.0, -0.3) * 32767.0;
constexpr const char* kGraphPath = "legacy_reservoir_bridge";

// Running sums of what was generated, for the amplitude report.
struct ToneLevel {
  uint64_t sample_pairs = 0;
  uint64_t peak = 0;
  double sum_sq_left = 0.0;
  double sum_sq_right = 0.0;

  // Reads only the first tone_frames pairs, so the zero padding of the last packet does not lower
  // the RMS. The samples are widened to 64 bits before the absolute value and the squares are
  // taken, so -32768 causes no overflow.
  void add(const std::vector<int16_t>& block, uint64_t tone_frames) {
    for (uint64_t k = 0; k < tone_frames; ++k) {
      const int64_t left = block[2 * k];
      const int64_t right = block[2 * k + 1];
      peak = std::max({peak, static_cast<uint64_t>(std::llabs(left)), static_cast<uint64_t>(std::llabs(right))});
      sum_sq_left += static_cast<double>(left * left);
      sum_sq_right += static_cast<double>(right * right);
      ++sample_pairs;
    }
  }
};

// One cycle is 44.1 frames, so the wave repeats after 441 frames, or ten cycles. Frame 11 gives an
// angle of about 1.567, close to the crest, and the sample 16422.
int16_t tone_sample(uint64_t frame) {
  const double angle = static_cast<double>(frame) / kSampleRate * kToneAngularStep;
  return static_cast<int16_t>(std::clamp<long>(std::lround(std::sin(angle) * kToneAmplitude), -32768, 32767));
}

// Any mode other than 1 counts as stereo, the same rule by which run_test_tone fills channel_mode
// in the result.
const char* channel_mode_text(int32_t mode) { return mode == 1 ? "mono_duplicated_to_stereo" : "stereo"; }

void log_tone_begin(const ToneSession& session) {
  log_line("duVUrav WIP016H11_TEST_TONE_BEGIN: frequency_hz=1000 level_dbfs=-6 duration_seconds=100 "
           "exact_tone_frames=" +
           std::to_string(kTonePlannedFrames) + " channel_mode=" + channel_mode_text(session.channel_mode) +
           " source_bypass=file_and_wasapi still_uses_reservoir_bridge=true priming_path_under_test=true "
           "legacy_path=true exact_100s_tone_payload=true h11b_absolute_deadline_profile_ahead=true "
           "h11c_force_type96_source_packets=true h11f_text_progress_prompt=true "
           "h11e_report_classifies_user_stop=true h11d_report_after_transport_drain=true "
           "final_packet_zero_pad_enabled=true");
}

void log_tone_classifier(const ToneSession& session, uint64_t ahead_frames) {
  log_line("duVUrav WIP016H11H_TEST_TONE_EARLY_STOP_CLASSIFIER: mode=legacy_reservoir_bridge "
           "source_pacing=absolute_deadline_profile_ahead escape_lane_safe=true force_source_packet_frames=352 "
           "original_block_frames=" +
           std::to_string(std::max<uint64_t>(1, session.source_block_frames)) +
           " profile_ahead_frames=" + std::to_string(ahead_frames) +
           " accepted_packets_now_mean_type96_packets=true report_waits_for_transport_drain=true "
           "final_packet_zero_pad_enabled=true producer_drift_must_not_accumulate=true");
}

// Must run before the first block, because the loop stamps into this same forensic record. The
// record is armed for the transport frames, which include the final padding.
void arm_tone_forensics(SourceReservoir& reservoir) {
  arm_frame_forensics(reservoir.forensic, "test_tone_1khz_100s_legacy_reservoir_bridge", kToneTransportFrames,
                      kToneExpectedPackets, env_flag("DUVURAV_H11H_FRAME_FORENSIC_CSV"));
  log_line("duVUrav WIP016H11H_FRAME_FORENSIC_BEGIN: enabled=true source=test_tone_1khz_100s "
           "graph_path=legacy_reservoir_bridge expected_tone_frames=" +
           std::to_string(kTonePlannedFrames) + " expected_transport_frames=" + std::to_string(kToneTransportFrames) +
           " expected_type96_packets=" + std::to_string(kToneExpectedPackets) +
           " stamps_every_transport_frame=true final_zero_pad_frames_are_stamped=true sidecar_only=true "
           "csv_dump_env=DUVURAV_H11H_FRAME_FORENSIC_CSV");
}

uint64_t reservoir_level_frames(const SourceReservoir& reservoir) {
  // The counters are loaded one after the other, so frames bridged in between can make `out`
  // larger than the older `in`. That case gives 0 where the unsigned difference would wrap to a
  // huge level.
  const uint64_t in = reservoir.ingress_frames.load();
  const uint64_t out = reservoir.bridged_frames.load();
  return in > out ? in - out : 0;
}

void log_tone_end(const ToneTestResult& r) {
  log_line("duVUrav WIP016H11H_TEST_TONE_END: frames_generated=" + std::to_string(r.generated_tone_frames) +
           " transport_frames_submitted=" + std::to_string(r.transport_frames) +
           " accepted_type96_packets=" + std::to_string(r.accepted_packets) +
           " source_blocks_accepted=" + std::to_string(r.source_blocks_accepted) +
           " bridge_blocks_submitted=" + std::to_string(r.bridge_blocks_submitted) +
           " actual_alac_packets=" + std::to_string(r.actual_alac_packets) +
           " actual_rtp_packets=" + std::to_string(r.actual_rtp_packets) +
           " actual_rtp_egress_frames=" + std::to_string(r.actual_rtp_egress_frames) +
           " force_source_packet_frames=352 final_packet_zero_pad_frames=" + std::to_string(r.pad_frames) +
           " stopped=" + bool_text(r.stopped) + " transport_drained=" + bool_text(r.transport_drained) +
           " drain_wait_us=" + std::to_string(r.drain_wait_us) +
           " exact_100s_tone_payload=" + bool_text(r.generated_tone_frames == kTonePlannedFrames) +
           " absolute_deadline_profile_ahead=true type96_accounting_fixed=true report_after_transport_drain=true "
           "early_stop_classified=true");
}

}  // namespace

uint64_t tone_profile_ahead_frames(uint64_t effective_prebuffer_frames) {
  return std::max(kMinimumAheadFrames, effective_prebuffer_frames);
}

std::vector<int16_t> make_tone_block(uint64_t first_frame, uint64_t tone_frames) {
  std::vector<int16_t> block(2 * kTonePacketFrames, 0);
  // The second bound caps the tone at one packet, so a larger tone_frames cannot write past the
  // 704 samples.
  for (uint64_t k = 0; k < tone_frames && k < kTonePacketFrames; ++k) {
    // Both channels carry the same sample in either channel mode; each is
    // computed from the absolute frame index, so the phase never drifts.
    block[2 * k] = tone_sample(first_frame + k);
    block[2 * k + 1] = tone_sample(first_frame + k);
  }
  return block;
}

ToneTestResult run_test_tone(ToneSession& session, const ToneClock& clock) {
  const uint64_t ahead = tone_profile_ahead_frames(session.effective_prebuffer_frames);
  log_tone_begin(session);
  // Zero point for the pacing deadlines, the progress lines and producer_elapsed_us. It is read
  // once, since a new start in each pass would let delays add up.
  const int64_t start_ns = clock.now_ns();
  log_tone_classifier(session, ahead);
  log_tone_test_start(kGraphPath, kTonePlannedFrames, kToneExpectedPackets,
                      kToneTransportFrames - kTonePlannedFrames, ahead);
  arm_tone_forensics(session.reservoir);

  ToneLevel level;
  uint64_t generated = 0, blocks = 0, pad = 0;
  while (generated < kTonePlannedFrames && session.session_stop.load() == 0) {
    const ClockStamp generation = capture_clock_stamp();
    // The plan is 12528 full packets and 144 frames more, so the last pass makes 144 tone frames
    // and 208 zeros. The pad count stays 0 until that pass.
    const uint64_t tone_frames = std::min(kTonePacketFrames, kTonePlannedFrames - generated);
    const std::vector<int16_t> block = make_tone_block(generated, tone_frames);
    level.add(block, tone_frames);
    pad += kTonePacketFrames - tone_frames;
    submit_pcm_to_reservoir(session.reservoir, block);
    const ClockStamp ingest = capture_clock_stamp();
    ++blocks;
    // `generated` is still this block's first frame here, so it may be advanced only after the
    // stamping. `blocks` has already been raised, so block numbers start at 1.
    stamp_forensic_source_frames(session.reservoir.forensic, generated, kTonePacketFrames, tone_frames, blocks,
                                 generation, ingest);
    generated += tone_frames;
    // 126 packets are 44352 frames, about 1.006 s of tone. The full run of 12529 packets is no
    // multiple of 126, so the second test is what gives the last packet its line with done set.
    if (blocks % kToneProgressEveryBlocks == 0 || generated == kTonePlannedFrames) {
      log_line(format_tone_test_progress(ToneProgress{kGraphPath, generated, kTonePlannedFrames, blocks, pad, 0,
                                                      reservoir_level_frames(session.reservoir), ahead, start_ns,
                                                      clock.now_ns(), generated == kTonePlannedFrames}));
    }
    pace_tone_frames(generated, ahead, start_ns, clock);
  }

  // Set before the drain wait, since this thread submits nothing after the loop.
  session.reservoir.producer_done.exchange(true);
  // Taken before the drain, so producer_elapsed_us covers generating and pacing only; the drain is
  // reported apart in drain_wait_us.
  const int64_t end_ns = clock.now_ns();
  // The targets are those of a full run. The loop ends short of them only on session_stop, and the
  // same flag ends this wait too.
  const ToneDrain drain =
      wait_tone_drain(session.stream, kToneExpectedPackets, kToneTransportFrames, session.session_stop, clock);

  ToneTestResult r;
  r.generated_tone_frames = generated;
  // Padding is included: 12529 blocks give 4410208 frames against 4410000 of tone.
  r.transport_frames = blocks * kTonePacketFrames;
  r.pad_frames = pad;
  // This count and the next are blocks handed to the reservoir. What the encoder and sender did
  // comes from the drain's last snapshot.
  r.accepted_packets = blocks;
  r.source_blocks_accepted = blocks;
  r.bridge_blocks_submitted = session.reservoir.bridged_blocks.load();
  r.actual_rtp_packets = drain.last.rtp_packets;
  r.actual_alac_packets = drain.last.alac_encoded_packets;
  r.actual_rtp_egress_frames = drain.last.sent_frames;
  r.actual_homepod_translated_frames = drain.last.homepod_translated_frames;
  r.bridge_block_frames = session.bridge_block_frames;
  r.drain_wait_us = drain.waited_us;
  r.transport_drained = drain.drained;
  r.sample_pairs = level.sample_pairs;
  r.peak_abs_sample = level.peak;
  r.sum_sq_left = level.sum_sq_left;
  r.sum_sq_right = level.sum_sq_right;
  r.channel_mode = session.channel_mode == 1 ? 1 : 2;
  // Read after the drain, so a stop during the drain also marks the run as stopped, though all the
  // tone was generated.
  r.stopped = session.session_stop.load() != 0;
  r.global_graph_path = false;
  r.producer_elapsed_us = static_cast<uint64_t>(std::max<int64_t>(0, end_ns - start_ns) / 1000);

  log_tone_end(r);
  log_line(format_frame_forensic_final(session.reservoir.forensic,
                                       std::string("legacy_reservoir_bridge_after_transport_drain")));
  const std::string csv_line = write_frame_forensic_csv(session.reservoir.forensic);
  if (!csv_line.empty()) log_line(csv_line);
  return r;
}
