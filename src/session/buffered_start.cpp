/*
 * Puts the buffered plan and the encoder's cookie in front of the ordinary session set-up, and a
 * log line in front of the ordinary stream start. Set-up rewrites the contract, probes the
 * encoder, copies its cookie and backend into the contract and then runs SETUP/RECORD. The result
 * it returns is what the start function later takes. A missing session or a failed probe ends
 * set-up before run_setup_record is called.
 */
#include "session/buffered_start.h"

#include "session/rtp_start.h"
#include "session/setup_record_entry.h"

namespace {

void append_ready_line(const NativeAlacProbeResult& probe, std::string& lines) {
  lines += "qoT103 NATIVE_OPEN_ALAC_MIRROR_READY: available=true asc_len=" +
           std::to_string(probe.magic_cookie.size()) + " reason=" + probe.message + " backend=\"" + probe.backend +
           "\" raop_fmtp=\"" + alac_fmtp_text() +
           "\" type103_setup_uses_exact_encoder_cookie=true shared_cookie_validator=true fail_closed=true\n";
}

}  // namespace

SetupRecordResult setup_record_type103(ControlSession* session, const ReceiverRecord& receiver,
                                       const StreamContract& contract, const Type103BufferedPlan& plan,
                                       std::string& lines, const AlacReferenceCodec& codec) {
  if (session == nullptr) {
    lines += "qoT103 SETUP_RECORD_BLOCKED: no reusable runtime bound.\n";
    return init_setup_record_result();
  }
  // Works on a copy, so the caller's contract keeps its own values. The probe below must use the
  // rewritten rate, channels and packet size, or its cookie would describe another format.
  StreamContract buffered = make_type103_stream_plan(StreamContract(contract), plan);
  lines += format_type103_buffered_plan(plan) + "\n";
  NativeAlacProbeResult probe =
      probe_native_alac_encoder(buffered.sample_rate, buffered.channels, buffered.frames_per_packet, codec);
  if (!probe.ok) {
    // The receiver must decode with the encoder's own cookie; a guessed one
    // would be accepted at SETUP2 and fail in the audio.
    lines += "qoT103 NATIVE_OPEN_ALAC_MIRROR_BLOCKED: available=false reason=" + probe.message +
             " action=fail_closed_before_SETUP2 type103_requires_real_native_cookie=true\n";
    return init_setup_record_result();
  }
  buffered.magic_cookie = probe.magic_cookie;
  buffered.alac_backend = probe.backend;
  append_ready_line(probe, lines);
  // Comes after the last use of the probe: cookie, backend and ready line have been taken from it
  // by now.
  destroy_native_alac_probe_result(probe);
  SetupRecordResult result = run_setup_record(*session, receiver, buffered, lines);
  // These four fields are filled in whether or not SETUP/RECORD succeeded, so they do not show
  // success.
  result.setup_stream_type = 103;
  result.airplay_buffered_audio = true;
  result.t103_preroll_frames = plan.accelerated_preroll_frames;
  result.burst_rate_x1000 = plan.burst_rate_x1000;
  return result;
}

void start_streaming_buffered_owned(ControlSession* session, const SetupRecordResult& result, std::string& lines,
                                    StreamHandle& target) {
  if (session == nullptr) {
    lines += "qoT103 START_BLOCKED: no reusable runtime bound.\n";
    return;
  }
  // Written before the start gate has decided, so this line alone does not prove that a stream
  // began.
  lines += "qoT103 START_BUFFERED_STREAM: stream_type=103 sender_state=Priming accelerated_preroll=true "
           "packet_frames=352\n";
  start_streaming_live_owned(*session, result, lines, target);
}
