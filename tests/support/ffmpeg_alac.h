#pragma once
// FFmpeg's ALAC decoder and encoder as independent peers of the ALAC codecs.
// Test and benchmark code only; header-only so that the benchmark shares it.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ffmpeg_alac {

struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Context = std::unique_ptr<AVCodecContext, ContextFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;

// FFmpeg wants the configuration behind an 'alac' atom header (36 bytes).
// Sized once and filled: g++ 12 at -O2 takes appending to a vector built from
// a brace list for a write past its end (a false -Warray-bounds).
inline std::vector<uint8_t> atom_wrapped_cookie(const std::vector<uint8_t>& cookie24) {
  constexpr std::array<uint8_t, 12> kAtomHeader = {0, 0, 0, 36, 'a', 'l', 'a', 'c', 0, 0, 0, 0};
  std::vector<uint8_t> out(kAtomHeader.size() + cookie24.size());
  std::copy(kAtomHeader.begin(), kAtomHeader.end(), out.begin());
  std::copy(cookie24.begin(), cookie24.end(), out.begin() + kAtomHeader.size());
  return out;
}

// Appends a decoded frame's samples (interleaved) to pcm.
inline bool append_frame(const AVFrame* frame, std::vector<int16_t>& pcm) {
  const int channels = frame->ch_layout.nb_channels;
  for (int i = 0; i < frame->nb_samples; ++i) {
    for (int c = 0; c < channels; ++c) {
      if (frame->format == AV_SAMPLE_FMT_S16P) {
        pcm.push_back(reinterpret_cast<const int16_t*>(frame->extended_data[c])[i]);
      } else if (frame->format == AV_SAMPLE_FMT_S16) {
        pcm.push_back(reinterpret_cast<const int16_t*>(frame->extended_data[0])[i * channels + c]);
      } else {
        return false;
      }
    }
  }
  return true;
}

struct DecodeResult {
  bool ok = false;
  std::vector<int16_t> pcm;  // interleaved
  std::string error;
};

// Decodes packets in order with one decoder; any packet that fails ends it.
inline DecodeResult decode(const std::vector<uint8_t>& cookie_atom, const std::vector<std::vector<uint8_t>>& packets) {
  DecodeResult r;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
  Context ctx(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
  if (!ctx) return r.error = "no decoder", r;
  ctx->extradata = static_cast<uint8_t*>(av_mallocz(cookie_atom.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(ctx->extradata, cookie_atom.data(), cookie_atom.size());
  ctx->extradata_size = static_cast<int>(cookie_atom.size());
  av_channel_layout_default(&ctx->ch_layout, 2);
  ctx->sample_rate = 44100;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return r.error = "open failed", r;
  Packet pkt(av_packet_alloc());
  Frame frame(av_frame_alloc());
  for (size_t n = 0; n < packets.size(); ++n) {
    if (av_new_packet(pkt.get(), static_cast<int>(packets[n].size())) < 0) return r.error = "alloc", r;
    std::memcpy(pkt->data, packets[n].data(), packets[n].size());
    const int sent = avcodec_send_packet(ctx.get(), pkt.get());
    av_packet_unref(pkt.get());
    if (sent < 0) return r.error = "packet " + std::to_string(n) + " rejected", r;
    while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
      if (!append_frame(frame.get(), r.pcm)) return r.error = "sample format", r;
    }
  }
  r.ok = true;
  return r;
}

struct EncodeResult {
  bool ok = false;
  int frame_size = 0;                          // the largest packet in frames (the cookie's frame length)
  std::vector<uint8_t> extradata;              // its cookie, atom-wrapped
  std::vector<std::vector<uint8_t>> packets;
  std::string error;
};

inline Context open_encoder() {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
  Context ctx(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
  if (!ctx) return ctx;
  ctx->sample_fmt = AV_SAMPLE_FMT_S16P;
  ctx->sample_rate = 44100;
  av_channel_layout_default(&ctx->ch_layout, 2);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) ctx.reset();
  return ctx;
}

inline bool drain_packets(AVCodecContext* ctx, AVPacket* pkt, EncodeResult& r) {
  int rc = 0;
  while ((rc = avcodec_receive_packet(ctx, pkt)) == 0) {
    r.packets.emplace_back(pkt->data, pkt->data + pkt->size);
    av_packet_unref(pkt);
  }
  return rc == AVERROR(EAGAIN) || rc == AVERROR_EOF;
}

// Sends count frames of pcm from frame at on, as one planar frame.
inline bool send_frames(AVCodecContext* ctx, AVFrame* frame, const std::vector<int16_t>& pcm, size_t at, int count) {
  frame->nb_samples = count;
  frame->format = AV_SAMPLE_FMT_S16P;
  av_channel_layout_default(&frame->ch_layout, 2);
  if (av_frame_get_buffer(frame, 0) < 0) return false;
  for (int i = 0; i < count; ++i) {
    reinterpret_cast<int16_t*>(frame->data[0])[i] = pcm[2 * (at + i)];
    reinterpret_cast<int16_t*>(frame->data[1])[i] = pcm[2 * (at + i) + 1];
  }
  const bool sent = avcodec_send_frame(ctx, frame) >= 0;
  av_frame_unref(frame);
  return sent;
}

// Encodes interleaved stereo PCM as one stream with the encoder's packet size
// (4096 frames: FFmpeg's ALAC encoder sets it itself and ignores a requested
// one) when frames_per_packet is 0. Otherwise one encoder per packet of at
// most frames_per_packet frames, the only way to make it write smaller
// packets: each is its encoder's short last packet and carries its count. The
// encoder keeps no history between packets, so the coding is the same.
inline EncodeResult encode(const std::vector<int16_t>& pcm, int frames_per_packet) {
  EncodeResult r;
  Packet pkt(av_packet_alloc());
  Frame frame(av_frame_alloc());
  Context ctx;
  const size_t total = pcm.size() / 2;
  for (size_t at = 0; at < total;) {
    if (!ctx) {
      ctx = open_encoder();
      if (!ctx) return r.error = "encoder did not open", r;
      r.frame_size = frames_per_packet > 0 ? frames_per_packet : ctx->frame_size;
      if (r.extradata.empty()) r.extradata.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
    }
    const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(r.frame_size), total - at));
    if (!send_frames(ctx.get(), frame.get(), pcm, at, n)) return r.error = "frame rejected", r;
    at += static_cast<size_t>(n);
    if (frames_per_packet > 0) avcodec_send_frame(ctx.get(), nullptr);
    if (!drain_packets(ctx.get(), pkt.get(), r)) return r.error = "receive failed", r;
    if (frames_per_packet > 0) ctx.reset();
  }
  if (ctx) {
    avcodec_send_frame(ctx.get(), nullptr);
    if (!drain_packets(ctx.get(), pkt.get(), r)) return r.error = "flush failed", r;
  }
  r.ok = true;
  return r;
}

}  // namespace ffmpeg_alac
