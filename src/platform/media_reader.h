#pragma once
// The in-process audio file decoder: opens a file, selects its first audio
// stream and delivers it as interleaved signed 16-bit little-endian stereo PCM
// at 44100 Hz, one decoder delivery per read, converting rate and channel
// layout on the way. Failures carry the open stage that failed and a status
// code in the source reader's numbering, so the callers' lines read the same on
// every platform. A reader is used by one thread at a time; different readers
// are independent.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

inline constexpr uint32_t kMediaStatusOk = 0;
inline constexpr uint32_t kMediaStatusFail = 0x80004005;            // E_FAIL
inline constexpr uint32_t kMediaStatusOutOfMemory = 0x8007000e;     // E_OUTOFMEMORY
inline constexpr uint32_t kMediaStatusFileNotFound = 0x80070002;    // file or directory missing
inline constexpr uint32_t kMediaStatusAccessDenied = 0x80070005;    // E_ACCESSDENIED
inline constexpr uint32_t kMediaStatusUnsupportedByteStream = 0xc00d36c4;
inline constexpr uint32_t kMediaStatusInvalidStreamNumber = 0xc00d36b3;
inline constexpr uint32_t kMediaStatusCodecNotFound = 0xc00d5212;   // no decoder for the stream
inline constexpr uint32_t kMediaStatusInvalidMediaType = 0xc00d36b4;

inline constexpr uint32_t kMediaOutputSampleRate = 44100;
inline constexpr uint32_t kMediaOutputChannels = 2;

struct MediaReader;
struct MediaReaderDeleter {
  void operator()(MediaReader* reader) const noexcept;
};
using MediaReaderPtr = std::unique_ptr<MediaReader, MediaReaderDeleter>;

// The stages of an open, named as the open lines name them.
inline constexpr const char* kMediaStageCreateReader = "MFCreateSourceReaderFromURL";
inline constexpr const char* kMediaStageSelectAudio = "SetStreamSelectionAudio";
inline constexpr const char* kMediaStageOutputType = "SetCurrentMediaType_PCM16_44100_stereo";

struct MediaOpenOutcome {
  MediaReaderPtr reader;               // set on success
  const char* failed_stage = nullptr;  // one of the stages above on failure
  uint32_t status = kMediaStatusOk;
};

// Opens a local file only: the path is always a file name, never a protocol
// or a device, whatever characters it holds. `cancel` (may be null) ends the
// reading of the headers at the library's next input read (the open then
// fails); the reads that follow a successful open do not look at it.
[[nodiscard]] MediaOpenOutcome open_media_reader(const std::string& path,
                                                 const std::atomic<bool>* cancel = nullptr);

// What a file's container declares, from its headers and the few packets the
// library reads to learn the streams' parameters; nothing is decoded for
// playing. The file is opened as open_media_reader opens it. `cancel` (may be
// null) ends the reading at the library's next input read.
struct MediaProbe {
  bool opened = false;
  uint32_t channels = 0;      // of the audio stream a reader would select; 0 when not known
  uint64_t duration_hns = 0;  // the container's duration; 0 when it does not say
};
[[nodiscard]] MediaProbe probe_media_file(const std::string& path, const std::atomic<bool>* cancel = nullptr);

// Moves to a position in 100-ns units from the start of the audio; the next
// reads deliver PCM from exactly that frame on. kMediaStatusOk or a failure
// status (the reader then stays where it was).
[[nodiscard]] uint32_t seek_media_reader(MediaReader& reader, uint64_t position_hns);

enum class MediaReadKind { Samples, Gap, EndOfStream, Failed };
struct MediaReadOutcome {
  MediaReadKind kind = MediaReadKind::Gap;
  uint32_t status = kMediaStatusOk;     // set for Failed
  std::span<const uint8_t> bytes;       // Samples: valid until the next call
};
// One delivery: Samples with PCM bytes (at most 16384 frames, whatever the
// file's rate), Gap when a step produced none (a packet of another stream, a
// decoder still filling, a damaged packet skipped), EndOfStream once the
// decoder and the converter are drained, Failed on an error the stream cannot
// go on from (a read error, no memory, a decoder that only fails).
[[nodiscard]] MediaReadOutcome read_media_sample(MediaReader& reader);

// Damaged packets skipped so far (each also counts as no output, like the
// ffmpeg program's own decode) and, once there is one, where the first was:
// "first_damage_hns=<position or -1> first_damage_byte=<offset or -1> error=\"...\"".
struct MediaDamage {
  uint64_t skipped_packets = 0;
  std::string first;
};
[[nodiscard]] MediaDamage media_reader_damage(const MediaReader& reader);

// Converts interleaved 16-bit PCM of any rate and channel count to the output
// format above; empty when the layout cannot be converted.
[[nodiscard]] std::vector<int16_t> convert_pcm16_to_output_format(std::span<const int16_t> samples,
                                                                  uint32_t sample_rate, uint32_t channels);
