#include "sources/buffered_file_pump_handle.h"

#include "core/log.h"
#include "pipeline/pcm_queues.h"
#include "pipeline/source_reservoir.h"
#include "pipeline/stream_handle.h"
#include "sources/buffered_file_pump.h"
#include "sources/file_decode_ahead.h"
#include "sources/log_text.h"
#include "sources/whole_file_decode.h"

namespace {

// A refusal is final when the handle was closed or has no encoder: no retry
// could ever be taken, so the pump ends instead of waiting for a user stop.
BufferedPush push_into_handle(StreamHandle& handle, std::vector<int16_t>& block) {
  if (push_pcm_or_return(handle, block)) return BufferedPush::Accepted;
  std::lock_guard<std::mutex> lock(handle.mutex);
  const bool gone = handle.closed || !handle_encoder_available(handle);
  return gone ? BufferedPush::StreamGone : BufferedPush::Refused;
}

}  // namespace

void run_direct_buffered_file_pump(const std::string& path, StreamHandle& handle, SourceReservoir& reservoir,
                                   const Type103BufferedPlan& plan, const std::atomic<bool>& stop, uint64_t start_frame,
                                   std::atomic<uint64_t>* resume_position, FileDecodeAhead* ahead) {
  std::string messages;
  PreflightDecode decoded = decode_whole_file(path, ahead, stop, messages);
  log_appended_text(messages);
  const BufferedPcmSink sink{[&handle](std::vector<int16_t>& block) { return push_into_handle(handle, block); },
                             [&handle] { (void)request_encoder_flush(handle); }};
  if (decoded.samples.empty()) {
    log_line("qoT103 DIRECT_BUFFERED_SOURCE_ABORT: no decoded PCM submitted. For FLAC/MP3/AAC/M4A/OGG, install "
             "ffmpeg.exe and put it on PATH.");
    reservoir.producer_done.exchange(true);
    sink.request_flush();
    return;
  }
  pump_buffered_pcm(decoded.samples, sink, reservoir, plan, stop, start_frame, resume_position);
  // A session that ends before the file's end may be rebuilt: the rebuilt
  // session's pump takes the decoded file back instead of decoding it again
  // while the listener waits for new audio.
  const uint64_t total = decoded.samples.size() / 2;
  if (ahead != nullptr && resume_position != nullptr && resume_position->load() < total) {
    hand_in_decoded_file(*ahead, std::move(decoded.samples));
  }
}
