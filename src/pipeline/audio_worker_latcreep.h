#pragma once
// The live audio worker's latency-creep records, written only for WASAPI
// loopback sessions whose latency governor is enabled: a detail line per
// evaluation in "qoLatCreep.log" (within the startup time, on an anomaly, or
// sparsely), the window rows of the summary CSV, and at a normal end the exit
// line and the FINAL row. Worker thread only; never waits for the handle's
// mutex (try-lock).
#include <cstdint>

#include "pipeline/latency_creep.h"
#include "pipeline/audio_worker_config.h"
#include "pipeline/ddr_cache.h"
#include "pipeline/stream_handle.h"

struct WorkerLatCreep {
  LatencyCreepWindow window;
  int64_t start_ns = 0;
  int64_t last_detail_ns = 0;
};

void start_worker_latcreep(WorkerLatCreep& records, StreamHandle& handle);
void evaluate_worker_latcreep(WorkerLatCreep& records, StreamHandle& handle, const DdrCache& cache,
                              const AudioWorkerConfig& config, uint64_t blocks_this_wake);
void finish_worker_latcreep(WorkerLatCreep& records, StreamHandle& handle, const DdrCache& cache,
                            const AudioWorkerConfig& config, uint64_t residual_frames);
