#pragma once
// The live PCM cache of a realtime stream's audio worker: interleaved int16
// stereo samples in arrival order with stamp spans that say when each run of
// frames was captured. The worker feeds it block by block and pulls 352-frame
// packets: a source on the sender's own clock (file, tone) as plain copies of
// the next 352 frames, a loopback capture read at the rate control's ratio
// through a windowed-sinc kernel; a startup gate holds the first packet back
// until the cache reached its target once. Private to the worker thread; its figures are published into the
// stream handle with relaxed stores. Every function takes the time (monotonic
// microseconds) from its caller.
#include <cstdint>
#include <vector>

#include "pipeline/ddr_cache_state.h"
#include "pipeline/stream_handle.h"

void feed_ddr_cache(DdrCache& cache, const PcmBlock& block, const PcmBlockInfo& info, int64_t now_us);
// Fills `out` with exactly 704 samples and returns true, or leaves it empty.
[[nodiscard]] bool pull_ddr_packet_frames(DdrCache& cache, std::vector<int16_t>& out, bool drain, int64_t now_us);
// The source's last frames once nothing more will come: up to one packet of
// the oldest cached frames, the rest of the 352 filled with silence, so a
// tail shorter than a packet (or a source too short for the startup gate)
// is played rather than dropped. False when the cache is empty.
[[nodiscard]] bool take_ddr_tail_packet(DdrCache& cache, std::vector<int16_t>& out, int64_t now_us);
// Empties samples and spans; a source-generation change also re-arms the
// startup gate, zeroes the phase, the kernel's history, the rate control's
// windows, its delivery line and the source-age statistics (the device's
// rate found so far stays, and the ratio starts again from it).
void reset_ddr_cache(DdrCache& cache, bool source_generation_change);
// A capture's new source generation (a re-bind): the cache starts afresh as
// at a source-generation change. A re-bind to the same device (after a
// hiccup) keeps the rate found for its clock; another device's clock owes
// nothing to the last one's, so its rate is found afresh from the sender's
// clock, as at a session's start.
void switch_ddr_cache_source(DdrCache& cache, bool another_device);
