#pragma once
// The sound server as the loopback capture and the endpoint list see it: the
// output sinks (render endpoints, named by their sink names), the default
// sink, device-change events, and a record stream on a sink's monitor.
//
// Threads: every function here is called from the caller's thread and may
// block for at most kAudioServerQueryTimeoutMs per server round trip. The
// server's own event thread (owned by the AudioServer, started at open and
// joined at close) runs the event sink; it never blocks on the caller. A
// record stream is served on the thread that uses it, which must be one
// thread from its open to its close: the server's packets reach its queue
// while that thread waits for a packet, so no other thread wakes for them.
//
// Texts from the server (sink names, descriptions) are handed on as the
// server sent them: whoever shows or logs them escapes them first.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Status codes, with the values the capture's lines report.
inline constexpr uint32_t kAudioOk = 0;
inline constexpr uint32_t kAudioFail = 0x80004005;                  // nothing to bind, or a failed call
inline constexpr uint32_t kAudioDeviceInvalidated = 0x88890004;     // the record stream's device went away
inline constexpr uint32_t kAudioServiceNotRunning = 0x88890010;     // no connection to the sound server
inline constexpr uint32_t kAudioResourcesInvalidated = 0x88890026;  // (not produced on this platform)
inline constexpr uint32_t kAudioDeviceNotConnected = 0x8007048F;    // the record stream could not start

// The longest the caller's thread waits for one server round trip; a server
// that answers slower counts as not running.
inline constexpr uint32_t kAudioServerQueryTimeoutMs = 3000;

struct AudioSinkInfo {
  std::string name;         // the sink's unique name: the endpoint id
  std::string description;  // human-readable name, may be empty
  // The server's number for this sink, never given to another while the
  // server runs: a sink loaded again under the same name has a new one.
  uint32_t index = 0;
};

enum class AudioDeviceEventKind { DefaultChanged, Added, Removed, Changed };

struct AudioDeviceEvent {
  AudioDeviceEventKind kind = AudioDeviceEventKind::Changed;
  std::string sink_name;  // empty when the server no longer knew it
  // The server's number for the sink (not for a default change): a removal
  // of a sink is told from one loaded again under its name by it.
  uint32_t sink_index = 0;
};

// Runs on the server's event thread: it may only format, queue and signal.
using AudioDeviceEventSink = std::function<void(const AudioDeviceEvent&)>;

struct AudioServer;
struct AudioServerCloser {
  void operator()(AudioServer* server) const;
};
using AudioServerPtr = std::unique_ptr<AudioServer, AudioServerCloser>;

// Connects to the session's sound server (never starts one) and subscribes to
// sink and server changes, which reach `events` (may be empty). Null with the
// status set when there is no server to talk to.
[[nodiscard]] AudioServerPtr open_audio_server(AudioDeviceEventSink events, uint32_t& status);
// Ok when the connection is up; otherwise replaces a dead connection by a new
// one (same event sink), so a restarted server is found again.
[[nodiscard]] uint32_t ensure_audio_server_connected(AudioServer& server);
// The sinks in the server's order and the default sink's name.
[[nodiscard]] uint32_t list_audio_sinks(AudioServer& server, std::vector<AudioSinkInfo>& sinks,
                                        std::string& default_sink);

// Flags of a captured packet.
inline constexpr uint32_t kCapturePacketDiscontinuity = 0x1;  // audio was lost before this packet
inline constexpr uint32_t kCapturePacketSilent = 0x2;         // the server had no data: treat as silence

// One packet of interleaved 32-bit float samples at the stream's rate and channels.
struct CapturePacket {
  std::vector<float> samples;
  uint32_t frames = 0;
  uint32_t flags = 0;
  uint64_t device_position = 0;  // frames the stream had received before this packet
  uint64_t qpc_100ns = 0;        // monotonic time of the packet's first frame, 0 when unknown
};

// Where a channel of a sink plays. Aux channels and any position this list
// does not name come as Other.
enum class SpeakerPosition : uint8_t {
  Mono,
  FrontLeft,
  FrontRight,
  FrontCenter,
  FrontLeftOfCenter,
  FrontRightOfCenter,
  SideLeft,
  SideRight,
  RearLeft,
  RearRight,
  RearCenter,
  Lfe,
  TopCenter,
  TopFrontLeft,
  TopFrontRight,
  TopFrontCenter,
  TopRearLeft,
  TopRearRight,
  TopRearCenter,
  Other,
};

struct AudioRecordFormat {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;                   // samples are always 32-bit float
  std::vector<SpeakerPosition> positions;  // one per channel, in the samples' order
};

struct AudioRecordStream;
struct AudioRecordStreamCloser {
  void operator()(AudioRecordStream* stream) const;
};
using AudioRecordStreamPtr = std::unique_ptr<AudioRecordStream, AudioRecordStreamCloser>;

// Starts recording the monitor of the named sink as float at the sink's own
// rate, channel count and channel map, which `format` reports: the server
// neither resamples nor remixes, so how the channels are folded into stereo
// is the caller's choice and not the server's configuration.
// A null sink (which renders ahead in blocks of up to two seconds) has its
// clock restarted once the stream runs, by a suspend and an immediate resume,
// so that its first packet is not a block away; only while nothing else uses
// the sink (no sink input that a module feeds in, no other recorder of its
// monitor, such as a loopback to the speakers), since the pause would cut
// their sound. The resume is checked and retried.
// The stream stays on this sink: when the sink goes, the stream fails rather
// than follow the server to another. The stream queues up to `buffer_ms` (at
// least a second) for the caller; older packets are dropped beyond it and the
// next packet carries the discontinuity flag. The stream must be closed
// before its server.
[[nodiscard]] AudioRecordStreamPtr open_monitor_record_stream(AudioServer& server, const std::string& sink_name,
                                                              uint32_t buffer_ms, AudioRecordFormat& format,
                                                              uint32_t& status);
// Frames of the oldest queued packet (0 when none), or the reason the stream
// can deliver no more.
[[nodiscard]] uint32_t next_capture_packet_frames(AudioRecordStream& stream, uint32_t& frames);
// Sleeps until a packet is queued, the stream fails or `timeout_ms` passed,
// whichever comes first; returns at once when a packet is already queued.
// While it sleeps it receives the server's packets into the queue.
void wait_for_capture_packet(AudioRecordStream& stream, uint32_t timeout_ms);
// Moves the oldest queued packet into `packet` (whose sample storage is
// recycled); kAudioFail when none is queued.
[[nodiscard]] uint32_t take_capture_packet(AudioRecordStream& stream, CapturePacket& packet);
// Packets dropped because the caller fell behind by more than the buffer.
[[nodiscard]] uint64_t capture_packets_dropped(const AudioRecordStream& stream);
