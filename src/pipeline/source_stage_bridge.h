#pragma once
// The pump thread's bridge of a realtime (type 96) session: takes fixed-size
// blocks from the reservoir's core, meters them, pushes them into the stream
// handle and paces them at the 44.1 kHz media clock.
#include <cstdint>
#include <functional>

#include "core/stop_flag.h"
#include "pipeline/source_reservoir.h"
#include "pipeline/stream_handle.h"

// Runs until `stop` is set (seen at once, also in the middle of a wait), or
// until the reservoir's producer is done and its last frames have been
// pushed, the final block shorter when the source ends inside one (then it
// asks the handle to flush). A refused
// block goes back to the front of the core and is offered again 1 ms later.
// Block frames 0 means 352; the prebuffer target is accepted and ignored.
void run_graph_source_stage_bridge(SourceReservoir& reservoir, StreamHandle& handle, uint32_t block_frames,
                                   uint64_t prebuffer_frames, const StopFlag& stop);
