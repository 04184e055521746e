/*
 * Asks the sound server for its outputs and turns each into an entry for the endpoint list.
 */
#include "sources/render_endpoints.h"

#include "net/safe_text.h"
#include "platform/audio_capture.h"
#include "sources/wasapi_loopback_bind.h"

std::vector<WasapiEndpointEntry> enumerate_wasapi_render_endpoints(std::string& error) {
  error.clear();
  uint32_t code = kAudioFail;
  AudioServerPtr server = open_audio_server({}, code);
  std::vector<AudioSinkInfo> sinks;
  std::string default_sink;
  if (server) code = list_audio_sinks(*server, sinks, default_sink);
  // One test covers a failed connection and a failed query, since the query replaces the code only
  // when a server was opened.
  if (code != kAudioOk) {
    error = "sound server unavailable: no output list (status " + hresult_text(code) + ")";
    return {};
  }
  std::vector<WasapiEndpointEntry> entries;
  entries.reserve(sinks.size());
  for (const AudioSinkInfo& sink : sinks) {
    WasapiEndpointEntry entry;
    entry.endpoint_id = escape_control_bytes(sink.name);
    entry.friendly_name = sink.description.empty() ? entry.endpoint_id : escape_control_bytes(sink.description);
    // Raw names are compared, before escaping; an unnamed sink never matches an empty default.
    entry.is_default = !sink.name.empty() && sink.name == default_sink;
    entries.push_back(std::move(entry));
  }
  return entries;
}
