#pragma once
// The audio-file source of a buffered (type 103) session: the whole file is
// decoded, then pushed into the stream's no-loss queue, first in large blocks
// until the accelerated pre-roll is delivered, then at the media pace. A
// refused block is retried after 1 ms, never dropped; a stream that can no
// longer take audio (closed, or without an encoder) ends the pump. Runs on the
// session's pump thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "alac/type103_plan.h"
#include "rtp/rtp_pacing.h"

struct SourceReservoir;

enum class BufferedPush { Accepted, Refused, StreamGone };
// Where the blocks go: the stream handle in a session.
struct BufferedPcmSink {
  std::function<BufferedPush(std::vector<int16_t>& block)> push;  // takes the block only when Accepted
  std::function<void()> request_flush;
};

// The plan is the session's buffered plan: the pump reads its packet frames,
// pre-roll, source burst, bridge burst blocks and burst rate.
// Pushes decoded PCM from start_frame on. The reservoir is touched only for its
// end-of-input flag and counters; resume_position (may be null) holds the end
// of the last accepted block. The pace, the pauses between bursts and the
// retry interval are read from and waited for on `clock` (the steady clock and
// a real sleep unless a test steps a fake one).
void pump_buffered_pcm(const std::vector<int16_t>& pcm, const BufferedPcmSink& sink, SourceReservoir& reservoir,
                       const Type103BufferedPlan& plan, const std::atomic<bool>& stop, uint64_t start_frame,
                       std::atomic<uint64_t>* resume_position, const SenderClock& clock = real_sender_clock());

