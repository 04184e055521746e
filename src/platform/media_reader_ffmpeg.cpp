#include "platform/media_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

struct MediaReader {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* converter = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream_index = -1;
  AVRational time_base{1, 1};
  int64_t start_pts = 0;
  // The layout the converter was built for; a change mid-stream rebuilds it.
  AVSampleFormat converter_format = AV_SAMPLE_FMT_NONE;
  int converter_rate = 0;
  AVChannelLayout converter_layout{};
  // After a seek: input samples before this point (in 100-ns units) are dropped.
  bool trimming = false;
  uint64_t trim_until_hns = 0;
  bool decoder_drained = false;
  bool end_of_stream = false;
  // The last conversion filled a whole delivery: the converter may hold more.
  bool converter_backlog = false;
  // Damaged packets skipped so far, and errors since the last packet was read
  // (a decoder that keeps failing without taking input has failed for good).
  uint64_t damaged_packets = 0;
  int errors_since_read = 0;
  int64_t last_packet_pts = AV_NOPTS_VALUE;
  int64_t last_packet_pos = -1;
  std::string damage_note;
  std::vector<const uint8_t*> planes;  // one per input plane of the current frame
  std::vector<uint8_t> output;
};

namespace {

constexpr AVRational kHnsTimeBase{1, 10000000};
// The most output frames one delivery holds, whatever rate the file declares:
// a frame of a file that claims a rate of a few hertz would otherwise become
// hundreds of megabytes of 44.1 kHz output at once.
constexpr int kMaxDeliveryFrames = 16384;
constexpr int kMaxErrorsWithoutInput = 32;
// Rates and channel counts the converter is built for. A rate field from a
// damaged or hostile file can claim hundreds of megahertz, and the resampling
// filter for such a ratio alone takes most of a gigabyte before anything plays.
constexpr int kMaxInputSampleRate = 1000000;
constexpr int kMaxInputChannels = 64;
// The largest single block the decoding library may take. A file's metadata
// sizes are taken at their word while probing: a WAV whose INFO list claims a
// tag of hundreds of megabytes gets a zeroed block that size before a byte of
// it is read. No real audio needs a block near this (a minute of 8-channel
// float PCM is 15 MB, a large cover picture a few MB), and a refused block
// only loses that tag or fails the open with "out of memory".
constexpr size_t kMaxLibraryBlockBytes = size_t{64} << 20;
// Frames handed to the converter at once: its working buffers grow with the
// input it is given, so a whole file in one call would need blocks beyond the bound.
constexpr int kConvertChunkFrames = 65536;
// Zero input frames are passed with real (if unused) plane pointers: a null
// input list would tell the converter the stream has ended.
const uint8_t kNoInput[1] = {0};

// Once per process, before the library first allocates for a file.
void bound_library_blocks() {
  static const bool bounded = [] {
    av_max_alloc(kMaxLibraryBlockBytes);
    return true;
  }();
  (void)bounded;
}

uint32_t status_from_av_error(int error) {
  switch (error) {
    case AVERROR(ENOENT): return kMediaStatusFileNotFound;
    case AVERROR(EACCES): return kMediaStatusAccessDenied;
    case AVERROR(ENOMEM): return kMediaStatusOutOfMemory;
    case AVERROR_INVALIDDATA: return kMediaStatusUnsupportedByteStream;
    default: return kMediaStatusFail;
  }
}

// Beyond eight channels the converter's own down-mix knows no layout whole
// (it drops channels it cannot place, and a layout without names it refuses):
// there the even channels are averaged into the left side and the odd ones
// into the right.
constexpr int kMaxNamedDownMixChannels = 8;
int set_alternating_down_mix(SwrContext* converter, int in_channels) {
  std::vector<double> matrix(static_cast<size_t>(kMediaOutputChannels) * static_cast<size_t>(in_channels), 0.0);
  const int per_side[2] = {(in_channels + 1) / 2, in_channels / 2};
  for (int c = 0; c < in_channels; ++c) {
    matrix[static_cast<size_t>((c % 2) * in_channels + c)] = 1.0 / per_side[c % 2];
  }
  return swr_set_matrix(converter, matrix.data(), in_channels);
}

SwrContext* make_output_converter(AVChannelLayout& in_layout, AVSampleFormat in_format, int in_rate) {
  AVChannelLayout out_layout{};
  av_channel_layout_default(&out_layout, kMediaOutputChannels);
  SwrContext* converter = nullptr;
  int rc = swr_alloc_set_opts2(&converter, &out_layout, AV_SAMPLE_FMT_S16, kMediaOutputSampleRate, &in_layout,
                               in_format, in_rate, 0, nullptr);
  av_channel_layout_uninit(&out_layout);
  if (rc >= 0 && in_layout.nb_channels > kMaxNamedDownMixChannels) {
    rc = set_alternating_down_mix(converter, in_layout.nb_channels);
  }
  if (rc >= 0 && in_layout.nb_channels == 1) {
    // A mono signal goes to both sides at its own level, as a mono file
    // sounds from stereo speakers when played locally (the library's own
    // up-mix would put it 3 dB lower on each side).
    const double both_sides[kMediaOutputChannels] = {1.0, 1.0};
    rc = swr_set_matrix(converter, both_sides, 1);
  }
  if (rc < 0 || swr_init(converter) < 0) {
    swr_free(&converter);
    return nullptr;
  }
  return converter;
}

// Converts count input frames (planes as the frame holds them; null drains
// the converter at the end) into reader.output, at most one delivery's worth:
// what does not fit stays in the converter for the next reads.
bool convert_into_output(MediaReader& reader, const uint8_t* const* planes, int count) {
  reader.output.resize(static_cast<size_t>(kMaxDeliveryFrames) * kMediaOutputChannels * sizeof(int16_t));
  uint8_t* out = reader.output.data();
  const int made = swr_convert(reader.converter, &out, kMaxDeliveryFrames, const_cast<const uint8_t**>(planes), count);
  if (made < 0) return false;
  reader.converter_backlog = made == kMaxDeliveryFrames;
  reader.output.resize(static_cast<size_t>(made) * kMediaOutputChannels * sizeof(int16_t));
  return true;
}

MediaReadOutcome samples_or_gap(const MediaReader& reader) {
  if (reader.output.empty()) return {};
  return {MediaReadKind::Samples, kMediaStatusOk, reader.output};
}

// Output the converter still holds from earlier input, before more is decoded.
MediaReadOutcome deliver_backlog(MediaReader& reader) {
  reader.planes.assign(reader.planes.size(), kNoInput);
  if (!convert_into_output(reader, reader.planes.data(), 0)) return {MediaReadKind::Failed, kMediaStatusFail, {}};
  return samples_or_gap(reader);
}

bool ensure_converter_for_frame(MediaReader& reader, const AVFrame& frame) {
  if (frame.sample_rate <= 0 || frame.sample_rate > kMaxInputSampleRate) return false;
  const auto format = static_cast<AVSampleFormat>(frame.format);
  if (reader.converter != nullptr && format == reader.converter_format && frame.sample_rate == reader.converter_rate &&
      av_channel_layout_compare(&frame.ch_layout, &reader.converter_layout) == 0) {
    return true;
  }
  swr_free(&reader.converter);
  av_channel_layout_uninit(&reader.converter_layout);
  AVChannelLayout layout{};
  if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&layout, frame.ch_layout.nb_channels);
  } else if (av_channel_layout_copy(&layout, &frame.ch_layout) < 0) {
    return false;
  }
  reader.converter = make_output_converter(layout, format, frame.sample_rate);
  reader.converter_format = format;
  reader.converter_rate = frame.sample_rate;
  av_channel_layout_copy(&reader.converter_layout, &frame.ch_layout);
  av_channel_layout_uninit(&layout);
  return reader.converter != nullptr;
}

// Input frames of this decoded frame that lie before the seek target.
int frames_to_trim(MediaReader& reader, const AVFrame& frame) {
  if (!reader.trimming) return 0;
  const int64_t pts = frame.best_effort_timestamp;
  if (pts == AV_NOPTS_VALUE) {
    reader.trimming = false;
    return 0;
  }
  const int64_t frame_start_hns = av_rescale_q(pts - reader.start_pts, reader.time_base, kHnsTimeBase);
  const int64_t skip_hns = static_cast<int64_t>(reader.trim_until_hns) - frame_start_hns;
  const int64_t skip = skip_hns <= 0 ? 0 : av_rescale(skip_hns, frame.sample_rate, 10000000);
  if (skip < frame.nb_samples) reader.trimming = false;
  return skip >= frame.nb_samples ? frame.nb_samples : static_cast<int>(skip);
}

MediaReadOutcome deliver_frame(MediaReader& reader) {
  const AVFrame& frame = *reader.frame;
  const int skip = frames_to_trim(reader, frame);
  if (skip >= frame.nb_samples) return {};
  if (!ensure_converter_for_frame(reader, frame)) return {MediaReadKind::Failed, kMediaStatusInvalidMediaType, {}};
  // A planar frame of many channels keeps its planes beyond the fixed
  // pointer slots: extended_data lists them all.
  const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame.format)) != 0;
  const int bytes_per_sample = av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame.format));
  const int plane_count = planar ? frame.ch_layout.nb_channels : 1;
  const int stride = planar ? bytes_per_sample : bytes_per_sample * frame.ch_layout.nb_channels;
  reader.planes.resize(static_cast<size_t>(plane_count));
  for (int p = 0; p < plane_count; ++p) {
    reader.planes[static_cast<size_t>(p)] = frame.extended_data[p] + static_cast<ptrdiff_t>(skip) * stride;
  }
  if (!convert_into_output(reader, reader.planes.data(), frame.nb_samples - skip)) {
    return {MediaReadKind::Failed, kMediaStatusFail, {}};
  }
  return samples_or_gap(reader);
}

// The converter holds a few frames of resampling delay; they come out at the end.
MediaReadOutcome drain_converter(MediaReader& reader) {
  if (reader.converter == nullptr || !convert_into_output(reader, nullptr, 0) || reader.output.empty()) {
    reader.end_of_stream = true;
    return {MediaReadKind::EndOfStream, kMediaStatusOk, {}};
  }
  reader.end_of_stream = !reader.converter_backlog;
  return {MediaReadKind::Samples, kMediaStatusOk, reader.output};
}

// A damaged packet is skipped as the ffmpeg program skips it: counted, noted
// once with where it was, and the stream goes on. Only a lack of memory, or a
// decoder that keeps failing without taking more input, ends the stream.
MediaReadOutcome skip_damage(MediaReader& reader, int error) {
  if (error == AVERROR(ENOMEM) || ++reader.errors_since_read > kMaxErrorsWithoutInput) {
    return {MediaReadKind::Failed, status_from_av_error(error), {}};
  }
  if (reader.damaged_packets++ == 0) {
    const int64_t pts = reader.last_packet_pts;
    const int64_t at_hns = pts == AV_NOPTS_VALUE ? -1 : av_rescale_q(pts - reader.start_pts, reader.time_base, kHnsTimeBase);
    char error_text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, error_text, sizeof error_text);
    reader.damage_note = "first_damage_hns=" + std::to_string(at_hns) + " first_damage_byte=" +
                         std::to_string(reader.last_packet_pos) + " error=\"" + error_text + "\"";
  }
  return {};
}

// Feeds the decoder one packet of the audio stream; Gap unless the file failed.
MediaReadOutcome feed_decoder(MediaReader& reader) {
  const int rc = av_read_frame(reader.format, reader.packet);
  if (rc == AVERROR_EOF) {
    avcodec_send_packet(reader.codec, nullptr);
    return {};
  }
  if (rc < 0) return {MediaReadKind::Failed, status_from_av_error(rc), {}};
  reader.errors_since_read = 0;
  MediaReadOutcome outcome;
  if (reader.packet->stream_index == reader.stream_index) {
    reader.last_packet_pts = reader.packet->pts;
    reader.last_packet_pos = reader.packet->pos;
    const int sent = avcodec_send_packet(reader.codec, reader.packet);
    if (sent < 0 && sent != AVERROR(EAGAIN)) outcome = skip_damage(reader, sent);
  }
  av_packet_unref(reader.packet);
  return outcome;
}

uint32_t open_decoder(MediaReader& reader) {
  const AVStream* stream = reader.format->streams[reader.stream_index];
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  if (decoder == nullptr) return kMediaStatusCodecNotFound;
  reader.codec = avcodec_alloc_context3(decoder);
  if (reader.codec == nullptr) return kMediaStatusOutOfMemory;
  if (avcodec_parameters_to_context(reader.codec, stream->codecpar) < 0) return kMediaStatusInvalidMediaType;
  reader.codec->pkt_timebase = stream->time_base;
  if (avcodec_open2(reader.codec, decoder, nullptr) < 0) return kMediaStatusInvalidMediaType;
  reader.packet = av_packet_alloc();
  reader.frame = av_frame_alloc();
  if (reader.packet == nullptr || reader.frame == nullptr) return kMediaStatusOutOfMemory;
  return kMediaStatusOk;
}

int stop_when_cancelled(void* cancel) { return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0; }

// Opens a local file only, reads its stream parameters and finds the audio
// stream a reader plays (every other stream is discarded). On failure format
// is null when the file did not open as a container, else it has no audio.
uint32_t open_audio_container(const std::string& path, const std::atomic<bool>* cancel, AVFormatContext*& format,
                              int& stream_index) {
  bound_library_blocks();
  // Only a regular file is opened: a named pipe or a device would block the open itself.
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return status_from_av_error(AVERROR(errno));
  if (!S_ISREG(info.st_mode)) return kMediaStatusUnsupportedByteStream;
  format = avformat_alloc_context();
  if (format == nullptr) return kMediaStatusOutOfMemory;
  if (cancel != nullptr) format->interrupt_callback = {stop_when_cancelled, const_cast<std::atomic<bool>*>(cancel)};
  // "file:" makes every name a local file name ("-", "pipe:1", "http:x" too),
  // and the whitelist keeps a playlist inside the file from opening anything else.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const std::string url = "file:" + path;
  int rc = avformat_open_input(&format, url.c_str(), nullptr, &options);  // frees format on failure
  av_dict_free(&options);
  if (rc >= 0) rc = avformat_find_stream_info(format, nullptr);
  if (rc < 0) {
    avformat_close_input(&format);
    return status_from_av_error(rc);
  }
  stream_index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream_index < 0) return kMediaStatusInvalidStreamNumber;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != stream_index) format->streams[i]->discard = AVDISCARD_ALL;
  }
  return kMediaStatusOk;
}

}  // namespace

void MediaReaderDeleter::operator()(MediaReader* reader) const noexcept {
  if (reader == nullptr) return;
  av_frame_free(&reader->frame);
  av_packet_free(&reader->packet);
  swr_free(&reader->converter);
  av_channel_layout_uninit(&reader->converter_layout);
  avcodec_free_context(&reader->codec);
  avformat_close_input(&reader->format);
  delete reader;
}

MediaOpenOutcome open_media_reader(const std::string& path, const std::atomic<bool>* cancel) {
  MediaOpenOutcome outcome;
  MediaReaderPtr reader(new MediaReader);
  const uint32_t opened = open_audio_container(path, cancel, reader->format, reader->stream_index);
  if (opened != kMediaStatusOk) {
    return {nullptr, reader->format == nullptr ? kMediaStageCreateReader : kMediaStageSelectAudio, opened};
  }
  reader->format->interrupt_callback = {};
  const AVStream* stream = reader->format->streams[reader->stream_index];
  reader->time_base = stream->time_base;
  reader->start_pts = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
  const uint32_t status = open_decoder(*reader);
  if (status != kMediaStatusOk) return {nullptr, kMediaStageOutputType, status};
  outcome.reader = std::move(reader);
  return outcome;
}

MediaProbe probe_media_file(const std::string& path, const std::atomic<bool>* cancel) {
  AVFormatContext* format = nullptr;
  int stream_index = -1;
  MediaProbe probe;
  if (open_audio_container(path, cancel, format, stream_index) == kMediaStatusOk) {
    const AVStream* stream = format->streams[stream_index];
    probe.opened = true;
    probe.channels = static_cast<uint32_t>(std::max(0, stream->codecpar->ch_layout.nb_channels));
    const int64_t duration = format->duration != AV_NOPTS_VALUE
                                 ? av_rescale_q(format->duration, AVRational{1, AV_TIME_BASE}, kHnsTimeBase)
                                 : (stream->duration != AV_NOPTS_VALUE
                                        ? av_rescale_q(stream->duration, stream->time_base, kHnsTimeBase)
                                        : 0);
    probe.duration_hns = duration > 0 ? static_cast<uint64_t>(duration) : 0;
  }
  avformat_close_input(&format);
  return probe;
}

uint32_t seek_media_reader(MediaReader& reader, uint64_t position_hns) {
  const int64_t target = reader.start_pts + av_rescale_q(static_cast<int64_t>(position_hns), kHnsTimeBase, reader.time_base);
  const int rc = avformat_seek_file(reader.format, reader.stream_index, INT64_MIN, target, target, 0);
  if (rc < 0) return status_from_av_error(rc);
  avcodec_flush_buffers(reader.codec);
  if (reader.converter != nullptr) swr_init(reader.converter);
  reader.trimming = true;
  reader.trim_until_hns = position_hns;
  reader.decoder_drained = false;
  reader.end_of_stream = false;
  reader.converter_backlog = false;
  return kMediaStatusOk;
}

MediaReadOutcome read_media_sample(MediaReader& reader) {
  if (reader.end_of_stream) return {MediaReadKind::EndOfStream, kMediaStatusOk, {}};
  if (reader.decoder_drained) return drain_converter(reader);
  if (reader.converter_backlog) return deliver_backlog(reader);
  const int rc = avcodec_receive_frame(reader.codec, reader.frame);
  if (rc == 0) {
    MediaReadOutcome outcome = deliver_frame(reader);
    av_frame_unref(reader.frame);
    return outcome;
  }
  if (rc == AVERROR(EAGAIN)) return feed_decoder(reader);
  if (rc == AVERROR_EOF) {
    reader.decoder_drained = true;
    return {};
  }
  return skip_damage(reader, rc);
}

MediaDamage media_reader_damage(const MediaReader& reader) { return {reader.damaged_packets, reader.damage_note}; }

std::vector<int16_t> convert_pcm16_to_output_format(std::span<const int16_t> samples, uint32_t sample_rate,
                                                    uint32_t channels) {
  std::vector<int16_t> result;
  if (channels == 0 || sample_rate == 0 || channels > kMaxInputChannels || sample_rate > kMaxInputSampleRate) {
    return result;
  }
  AVChannelLayout layout{};
  av_channel_layout_default(&layout, static_cast<int>(channels));
  SwrContext* converter = make_output_converter(layout, AV_SAMPLE_FMT_S16, static_cast<int>(sample_rate));
  av_channel_layout_uninit(&layout);
  if (converter == nullptr) return result;
  const int64_t in_frames = static_cast<int64_t>(samples.size() / channels);
  const int64_t capacity = av_rescale_rnd(in_frames, kMediaOutputSampleRate, sample_rate, AV_ROUND_UP) + 64;
  result.resize(static_cast<size_t>(capacity) * kMediaOutputChannels);
  // Piece by piece, each giving at most about one piece of output, so the
  // converter's working buffers stay small whatever the file's length and rate.
  const int64_t in_piece = std::clamp<int64_t>(
      av_rescale_rnd(kConvertChunkFrames, sample_rate, kMediaOutputSampleRate, AV_ROUND_DOWN), 1, kConvertChunkFrames);
  int64_t made = 0;
  int64_t taken = 0;
  for (;;) {
    const int64_t count = std::min(in_piece, in_frames - taken);
    const int64_t room = std::min<int64_t>(capacity - made, 2 * kConvertChunkFrames);
    uint8_t* out = reinterpret_cast<uint8_t*>(result.data() + made * kMediaOutputChannels);
    const uint8_t* in = reinterpret_cast<const uint8_t*>(samples.data() + taken * channels);
    // Past the input, null input flushes what the converter still holds.
    const int step = swr_convert(converter, &out, static_cast<int>(room), count > 0 ? &in : nullptr,
                                 static_cast<int>(count));
    if (step < 0) {
      made = -1;
      break;
    }
    made += step;
    taken += count;
    if (count == 0 && (step == 0 || made == capacity)) break;
  }
  swr_free(&converter);
  result.resize(made < 0 ? 0 : static_cast<size_t>(made) * kMediaOutputChannels);
  return result;
}
