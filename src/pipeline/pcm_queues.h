#pragma once
// The producer entry of a StreamHandle and the translator thread that moves
// blocks from pcm_queue to the audio worker's homepod_queue.
#include <cstdint>

#include "pipeline/stream_handle.h"

// Pump thread only. Returns true when the handle took the block (the caller's
// vector is left empty) and its sender can send. Refused (false, block left
// with the caller): closed handle, empty block, no available encoder, no bound
// data socket, or in a type-103 stream a full pcm_queue (the caller retries
// the same block). A type-96 stream drops its oldest queued blocks to make
// room. Starts the translator and the audio worker on first use.
[[nodiscard]] bool push_pcm_or_return(StreamHandle& handle, PcmBlock& block);
// The same, with the time (monotonic microseconds) the block's first frame
// entered the pipeline, which the live cache's source age counts from, and
// the time its capture device's clock gives that frame (0: none), which the
// live cache's rate control measures the device by; push_pcm_or_return gives
// it the time of the push and no device time.
[[nodiscard]] bool push_pcm_captured_or_return(StreamHandle& handle, PcmBlock& block, uint64_t entered_us,
                                               int64_t captured_us);
// End of the source: starts the workers when needed and asks the audio worker
// to drain and flush. False when the handle is closed or has no encoder.
bool request_encoder_flush(StreamHandle& handle);
// Both with the mutex held; each starts its thread once.
void start_audio_worker(StreamHandle& handle);
void start_homepod_translator(StreamHandle& handle);
void homepod_translator_thread(StreamHandle& handle);
