/*
 * Waits for datagrams on the timing socket, stamps their arrival, builds a reply from their bytes
 * and sends it back to where each came from. A sender of any host is answered if a reply can be
 * built, but only one whose host equals the configured receiver feeds the drift observer and
 * rewrites the proof text. Counters and proof text sit on the shared board and change under its
 * state mutex, which is not held while a reply is built or sent.
 */
#include "rtp/timing_responder.h"

#include "core/text.h"
#include "platform/process_signals.h"
#include "rtp/receiver_pll.h"
#include "rtp/rtp_pacing.h"
#include "rtp/timing_reply.h"
#include "rtp/udp_address.h"
#include "rtp/udp_datagram.h"
#include "rtp/udp_receive.h"

namespace {

constexpr size_t kTimingReadBytes = 128;

void count_unanswered(const ServiceBoard& b, size_t length) {
  std::lock_guard<std::mutex> lock(*b.state_mutex);
  ++(length > 3 ? b.stats->timing_unanswered_4_bytes_or_more : b.stats->timing_unanswered_up_to_3_bytes);
}

void count_reply(const ServiceBoard& b, bool from_receiver, const UdpDatagram& d, const std::vector<uint8_t>& reply,
                 const UdpPeer& peer) {
  std::lock_guard<std::mutex> lock(*b.state_mutex);
  ++b.stats->timing_replies_sent;
  // Byte 0xD3 is the RTP marker bit 0x80 plus 0x53, which is payload type 83. The NTP branch goes
  // by the length of the request, not of the reply.
  if (is_timing_request(d.bytes) && reply.size() == kTimingReplyLength && reply[0] == 0x80 && reply[1] == 0xD3) {
    ++b.stats->timing_pt83_replies_sent;
  } else if (d.bytes.size() >= kNtpReplyLength) {
    ++b.stats->timing_ntp_replies_sent;
  }
  if (!from_receiver) return;
  *b.proof_text = "timing_responder_alive=true timing_rx_packets=" + std::to_string(b.stats->timing_rx_datagrams) +
                  " timing_tx_replies=" + std::to_string(b.stats->timing_replies_sent) + " peer=" + peer.address + ":" +
                  std::to_string(peer.port) + " tarn_a18_timing_response=true resp_header=" +
                  (reply.size() >= 2 ? hex_dump_prefix(reply, 2) : std::string("short"));
}

void answer_datagram(const TimingResponderArgs& args, const std::optional<UdpHost>& receiver, const UdpDatagram& d,
                     int64_t arrival_ns) {
  const ServiceBoard& b = args.board;
  UdpPeer peer = describe_udp_peer(d.from);
  // Only the receiver's own requests may steer the drift estimate; compared as
  // values, so that a scope or a mapped address written differently still counts.
  std::optional<UdpHost> sender = udp_host_of(d.from);
  // Two empty optionals compare equal, so has_value() keeps an unparsed receiver address from
  // matching a sender of some other address family.
  bool from_receiver = receiver.has_value() && sender == receiver;
  if (from_receiver) observe_timing_request(receiver_pll_observer(), d.bytes, arrival_ns);
  {
    // The lock ends with this block because count_unanswered and count_reply take the same
    // non-recursive mutex.
    std::lock_guard<std::mutex> lock(*b.state_mutex);
    ++b.stats->timing_rx_datagrams;
    b.stats->timing_last_peer_port = peer.port;
  }
  std::vector<uint8_t> reply = build_timing_reply(d.bytes);
  if (reply.empty()) return count_unanswered(b, d.bytes.size());
  if (reply_udp_datagram(args.socket, d.from, reply) > 0) count_reply(b, from_receiver, d, reply, peer);
}

}  // namespace

void run_timing_responder(TimingResponderArgs args) {
  const ThreadFaultStack fault_stack;
  // Parsed once for the thread's life. If the text is no address literal this stays empty:
  // requests are still answered, but none reaches the observer.
  const std::optional<UdpHost> receiver = parse_udp_host(args.receiver_address);
  while (args.board.running->load() != 0) {
    // The 100 ms limit bounds how long a cleared run flag can go unnoticed on a silent socket.
    if (!wait_udp_readable(args.socket, 100)) continue;
    // Taken before the read, so that the cost of the buffer and the copy does not count as arrival
    // time.
    int64_t arrival_ns = steady_clock_ns();
    std::optional<UdpDatagram> d = read_udp_datagram(args.socket, kTimingReadBytes);
    if (d) answer_datagram(args, receiver, *d, arrival_ns);
  }
}
