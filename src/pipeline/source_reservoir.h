#pragma once
// The per-session reservoir between the sources and the stream handle of a
// realtime (type 96) session. Sources submit interleaved int16 stereo blocks
// of any size from their own threads; the source-stage bridge drains it on the
// pump thread. Samples pass an adaptive FIFO that absorbs bursts and grows,
// then the four-stage core whose last stage is the only place blocks are read
// from. All sizes inside the FIFO and the core are samples (a stereo frame is
// two samples).
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/frame_forensic.h"
#include "core/stop_flag.h"
#include "pipeline/latency_profile.h"

struct AdaptivePcmFifo {
  std::deque<int16_t> hot;   // newest samples
  std::deque<int16_t> cold;  // older samples, read first
  uint64_t channels = 2;
  uint64_t cold_threshold = 0;
  uint64_t capacity = 0;
  uint64_t maximum = 0;
  uint64_t grow_step = 0;
  uint64_t samples_appended = 0, samples_read = 0, samples_dropped = 0, grow_events = 0;
  uint64_t hot_size = 0, cold_size = 0, capacity_snapshot = 0, maximum_snapshot = 0;
};

struct HanoiCore {
  std::deque<int16_t> stages[4];  // stage 3 is the output stage
  uint64_t channels = 2;
  uint64_t capacity = 0;  // limit of stage 3
  uint64_t moved_0_1 = 0, moved_1_2 = 0, moved_2_3 = 0;
  uint64_t samples_read = 0;
  uint64_t samples_dropped = 0;
  uint64_t stage_sizes[4] = {0, 0, 0, 0};
  uint64_t capacity_snapshot = 0;
};

[[nodiscard]] AdaptivePcmFifo make_adaptive_pcm_fifo(uint64_t sample_rate, uint64_t channels);
[[nodiscard]] HanoiCore make_hanoi_core(uint64_t sample_rate, uint64_t channels);

void append_samples(AdaptivePcmFifo& fifo, const int16_t* samples, uint64_t count);
// Up to `count` samples, oldest first.
[[nodiscard]] std::vector<int16_t> read_samples(AdaptivePcmFifo& fifo, uint64_t count);
[[nodiscard]] uint64_t adaptive_fifo_frames(const AdaptivePcmFifo& fifo);

// Moves up to `frames` frames from the FIFO into the core; returns the frames moved.
uint64_t ingest_from_fifo(HanoiCore& core, AdaptivePcmFifo& fifo, uint64_t frames);
void cascade_stages(HanoiCore& core);
// Exactly frames x channels samples from the output stage, or nothing.
[[nodiscard]] std::vector<int16_t> read_block(HanoiCore& core, uint64_t frames);
// Puts a block back in front of the output stage, in its earlier order.
void return_block_to_front(HanoiCore& core, const std::vector<int16_t>& block);
[[nodiscard]] uint64_t hanoi_core_frames(const HanoiCore& core);

// Level statistics of everything submitted; the 1 s health line reads and
// zeroes them under the reservoir mutex.
struct ReservoirLevelSums {
  double sum_squares = 0.0;
  double peak = 0.0;  // linear 0..1
  uint64_t samples = 0;
  uint64_t clip_samples = 0;  // 32767 or -32768
  uint64_t non_finite_samples = 0;
};

// What a bridge waiting for input sleeps on: every submit and the end of
// input bump the count, and wake the waiter only while one sleeps.
struct ReservoirInputSignal {
  std::atomic<uint32_t> events{0};
  std::atomic<uint32_t> sleepers{0};
};
// Called after the change it announces (made under the reservoir's mutex,
// or an atomic store): a waiter that read the count before its last look at
// the reservoir cannot sleep through it.
void notify_reservoir_input(ReservoirInputSignal& signal);
// Sleeps until the count has moved from `events_seen` or `stop` is set, with
// no deadline; may return early, so the caller looks again.
void wait_for_reservoir_input(ReservoirInputSignal& signal, uint32_t events_seen, const StopFlag& stop);

// Set by a source once it has submitted its last frames. Setting it is an
// input event, so a bridge waiting for frames sees the end at once.
class ProducerDoneFlag {
 public:
  explicit ProducerDoneFlag(ReservoirInputSignal& signal) : signal_(signal) {}
  ProducerDoneFlag(const ProducerDoneFlag&) = delete;
  ProducerDoneFlag& operator=(const ProducerDoneFlag&) = delete;

  [[nodiscard]] bool load() const { return done_.load(); }
  operator bool() const { return load(); }
  void store(bool value) { (void)exchange(value); }
  bool exchange(bool value);

 private:
  std::atomic<bool> done_{false};
  ReservoirInputSignal& signal_;
};

struct SourceReservoir {
  SourceReservoir();
  SourceReservoir(const SourceReservoir&) = delete;
  SourceReservoir& operator=(const SourceReservoir&) = delete;

  std::mutex mutex;  // guards fifo, core, plan, the correction state and level sums
  AdaptivePcmFifo fifo;
  HanoiCore core;
  ProfileCacheTarget plan;
  int32_t correction_ppm = 0;
  bool correction_active = false;
  double correction_carry = 0.0;
  ReservoirLevelSums level;
  // The capture device's time just after the newest frame submitted, in
  // monotonic nanoseconds; 0 when the newest block came without one.
  int64_t newest_captured_ns = 0;

  // Read without the mutex.
  std::atomic<uint64_t> ingress_frames{0};
  std::atomic<uint64_t> bridged_frames{0};
  std::atomic<uint64_t> bridged_blocks{0};
  std::atomic<uint64_t> refused_pushes{0};
  std::atomic<uint64_t> inserted_frames{0};
  std::atomic<uint64_t> dropped_frames{0};
  std::atomic<uint64_t> back_pressure_count{0};
  std::atomic<uint64_t> close_count{0};
  ReservoirInputSignal input;
  ProducerDoneFlag producer_done{input};

  FrameForensicRecorder forensic;  // has its own mutex
};

// Builds the reservoir for 44100 Hz stereo in place (the record holds a mutex).
void init_source_reservoir(SourceReservoir& reservoir);
// Stores the plan and clears the correction state, under the mutex.
void configure_source_reservoir(SourceReservoir& reservoir, const ProfileCacheTarget& plan);
[[nodiscard]] ProfileCacheTarget get_reservoir_cache_target(SourceReservoir& reservoir);
[[nodiscard]] uint64_t reservoir_core_frames(SourceReservoir& reservoir);
[[nodiscard]] uint64_t reservoir_adaptive_frames(SourceReservoir& reservoir);
// Any thread. Every frame of a block enters in order (at most one frame is
// inserted or dropped by the optional gentle clock correction); an empty
// block changes nothing, and an unpaired last sample is left out so the
// channels stay in place. A bridge waiting for input is woken.
void submit_pcm_to_reservoir(SourceReservoir& reservoir, const int16_t* samples, uint64_t count);
void submit_pcm_to_reservoir(SourceReservoir& reservoir, const std::vector<int16_t>& block);
// The same for a capture device's block, with the time (monotonic
// microseconds) the device's own clock gives its first frame, 0 when it gives
// none: the bridge hands on the device's time of each block it reads.
void submit_captured_pcm_to_reservoir(SourceReservoir& reservoir, const std::vector<int16_t>& block,
                                      int64_t captured_us);
// "<prefix>: adaptive_hot=.. adaptive_cold=.. adaptive_cap=.. adaptive_grow_events=.. hanoi_core=..
// hanoi_cap=.. hanoi_core_reads=.."; takes no lock (call when no source or bridge runs).
[[nodiscard]] std::string format_topology_buffer_stats(const std::string& prefix, const AdaptivePcmFifo& fifo,
                                                       const HanoiCore& core);
