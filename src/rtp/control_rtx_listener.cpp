/*
 * Runs one loop on the control socket: a readable datagram is counted, its sender classified, its
 * request parsed and answered from the retransmit cache, and the outcome written to the shared
 * board. The same loop can send itself one request from a second, loopback socket and later read
 * the answer there, which exercises the path without the receiver. ListenerState belongs to this
 * thread alone, while the board's stats, proof text and proven flag are changed under the board's
 * mutex.
 */
#include "rtp/control_rtx_listener.h"

#include <chrono>
#include <thread>

#include "core/text.h"
#include "fsm/network_shadow.h"
#include "net/endpoint.h"
#include "platform/process_signals.h"
#include "platform/socket_api.h"
#include "rtp/control_peer.h"
#include "rtp/control_rtx_texts.h"
#include "rtp/rtx_cache_global.h"
#include "rtp/rtx_request.h"
#include "rtp/udp_address.h"
#include "rtp/udp_datagram.h"
#include "rtp/udp_receive.h"

namespace {

constexpr size_t kControlReadBytes = 1500;
constexpr size_t kStimulusReadBytes = 1600;
// Bounds the lookups and sends of one request: a count of 600 would give 512 lookups, while
// totals.requested keeps 600.
constexpr uint32_t kMaxServedPerRequest = 512;

struct ListenerState {
  ControlRtxListenerArgs args;
  std::optional<UdpHost> receiver;
  // Advances for each reply built, even if its send then fails, and wraps to 0 after 65535.
  uint16_t reply_counter = 0;
  int stimulus_socket = kInvalidSocket;
  uint16_t stimulus_port = 0;
  bool stimulus_sent = false;
  bool stimulus_text_written = false;
  bool stimulus_reply_received = false;
};

// Called on every loop pass, and does nothing until the start packet is cached. A failed open or
// short send leaves stimulus_sent false, so a later pass tries again.
void send_stimulus(ListenerState& st) {
  if (!st.args.stimulus_enabled || st.stimulus_sent || !is_rtx_packet_cached(st.args.stimulus_start_sequence)) return;
  if (st.stimulus_socket == kInvalidSocket &&
      !open_udp_socket(st.stimulus_socket, st.stimulus_port, UdpSocketRole::RtpData, kFamilyIpv4)) {
    close_socket_if_open(st.stimulus_socket);
    return;
  }
  std::vector<uint8_t> request = build_pt85_stimulus_request(st.args.stimulus_start_sequence, 1);
  // The target is the listener's own control port, so the request comes back through
  // handle_control_datagram as a loopback peer.
  int64_t sent = send_udp_datagram("127.0.0.1", st.args.local_control_port, st.stimulus_socket, request);
  if (sent != static_cast<int64_t>(request.size())) {
    close_socket_if_open(st.stimulus_socket);
    return;
  }
  st.stimulus_sent = true;
  if (st.stimulus_text_written) return;
  st.stimulus_text_written = true;
  // Only the text: a proof the receiver already gave stays proven.
  std::string text = stimulus_sent_text(st.stimulus_port, st.args.local_control_port, sent,
                                        st.args.stimulus_start_sequence, request);
  std::lock_guard<std::mutex> lock(*st.args.board.state_mutex);
  *st.args.board.proof_text = std::move(text);
}

void count_received(const ServiceBoard& b, const std::vector<uint8_t>& d) {
  std::lock_guard<std::mutex> lock(*b.state_mutex);
  ++b.stats->control_rx_datagrams;
  b.stats->control_rx_bytes += d.size();
  // The mask drops the RTP marker bit, so second bytes 0x54 and 0xD4 both count as type 84.
  if (d.size() >= 2 && (d[1] & 0x7F) == 84) ++b.stats->control_rx_pt84_seen;
}

void count_rejected(const ServiceBoard& b, bool in_cache_counter) {
  // Raised for datagrams that were read and then refused; a failed read counts on the board alone.
  if (in_cache_counter) count_rtx_rejected_packet();
  std::lock_guard<std::mutex> lock(*b.state_mutex);
  ++b.stats->control_rx_rejected;
}

// Replies go back to the address and port the request came from.
RtxServeResult serve_request(ListenerState& st, const Pt85Request& request, const sockaddr_storage& requester) {
  RtxServeResult r;
  r.totals.requested = request.count;
  uint32_t count = std::min<uint32_t>(request.count, kMaxServedPerRequest);
  for (uint32_t i = 0; i < count; ++i) {
    // The cast wraps the sequence: start 65534 with count 4 asks for 65534, 65535, 0 and 1.
    uint16_t sequence = static_cast<uint16_t>(request.start_sequence + i);
    std::optional<RtpWirePacket> cached = find_rtx_packet(sequence);
    // A packet that is not cached enters no total, so fulfilled, failed and mismatches may add up
    // to less than requested.
    if (!cached) continue;
    std::string reason;
    if (!verify_cached_rtp_packet(*cached, sequence, &reason)) {
      if (r.totals.mismatches++ == 0) r.first_mismatch = reason;
      continue;
    }
    std::vector<uint8_t> reply = build_pt86_reply(st.reply_counter++, sequence, *cached);
    int64_t sent = reply_udp_datagram(st.args.socket, requester, reply);
    ++(sent == static_cast<int64_t>(reply.size()) ? r.totals.fulfilled : r.totals.failed);
    // Pauses after index 63, 127 and so on, which breaks a long answer into bursts; an index
    // skipped above makes no pause.
    if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return r;
}

void handle_control_datagram(ListenerState& st, const UdpDatagram& d) {
  const ServiceBoard& b = st.args.board;
  UdpPeer peer = describe_udp_peer(d.from);
  ControlPeerClass peer_class = classify_control_peer(d.from, st.receiver);
  count_received(b, d.bytes);
  if (!peer_class.served()) {
    count_rejected(b, true);
    std::lock_guard<std::mutex> lock(*b.state_mutex);
    *b.proof_text = rejected_peer_text(peer, st.args.receiver_address, st.args.receiver_control_port);
    return;
  }
  std::optional<Pt85Request> request = parse_pt85_request(d.bytes, peer_class.from_receiver());
  if (!request) return count_rejected(b, true);
  {
    // The block releases the mutex before serving, which sends and sleeps; the lock taken again
    // below would otherwise deadlock on the same thread.
    std::lock_guard<std::mutex> lock(*b.state_mutex);
    ++b.stats->control_rx_pt85_parsed;
  }
  RtxServeResult result = serve_request(st, *request, d.from);
  note_shadow_rtx_counts(result.totals.requested, result.totals.fulfilled, result.totals.failed);
  add_rtx_request_totals(result.totals);
  std::lock_guard<std::mutex> lock(*b.state_mutex);
  RtxRequestReport report{*request, peer_class, peer, result, get_rtx_cache_depth()};
  *b.proof_text = request_report_text(report);
  // Set but never cleared here, so a later request with no hits does not undo the proof.
  if (result.totals.fulfilled > 0) *b.proven = true;
}

void read_stimulus_reply(ListenerState& st) {
  if (!st.stimulus_sent || st.stimulus_reply_received || st.stimulus_socket == kInvalidSocket) return;
  // A zero timeout keeps this check from delaying the control socket.
  if (!wait_udp_readable(st.stimulus_socket, 0)) return;
  std::optional<UdpDatagram> d = read_udp_datagram(st.stimulus_socket, kStimulusReadBytes);
  if (!d) return;
  // The first datagram read settles it, whatever it holds; later ones are not looked at.
  st.stimulus_reply_received = true;
  const std::vector<uint8_t>& b = d->bytes;
  unsigned payload_type = b.size() >= 2 ? (b[1] & 0x7F) : 0;
  // The wrapped packet starts at byte 10, after an 8-byte header and a 2-byte sequence. 0x80 is an
  // RTP first byte with version 2 and no padding, extension or CSRC.
  bool carries_audio = b.size() >= 11 && b[10] == 0x80;
  const ServiceBoard& board = st.args.board;
  std::lock_guard<std::mutex> lock(*board.state_mutex);
  *board.proven = *board.proven || (payload_type == 86 && carries_audio);
  *board.proof_text += stimulus_reply_text(b, payload_type, carries_audio);
}

}  // namespace

void run_control_rtx_listener(ControlRtxListenerArgs args) {
  const ThreadFaultStack fault_stack;
  ListenerState st;
  st.args = std::move(args);
  // Parsed once for the whole run; without a value no sender matches the receiver, and only
  // loopback is served.
  st.receiver = parse_udp_host(st.args.receiver_address);
  const ServiceBoard& b = st.args.board;
  while (b.running->load() != 0) {
    send_stimulus(st);
    // The timeout lets the loop see a cleared run flag, and retry the stimulus, even when no
    // datagram arrives.
    if (wait_udp_readable(st.args.socket, 100)) {
      std::optional<UdpDatagram> d = read_udp_datagram(st.args.socket, kControlReadBytes);
      if (d) {
        handle_control_datagram(st, *d);
      } else {
        count_rejected(b, false);
      }
    }
    read_stimulus_reply(st);
  }
  close_socket_if_open(st.stimulus_socket);
}
