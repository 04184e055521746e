#include "rtp/timing_responder.h"

#include <thread>

#include "core/text.h"
#include "net/endpoint.h"
#include "platform/process_signals.h"
#include "rtp/owned_thread.h"
#include "rtp/receiver_pll.h"
#include "rtp/rtp_pacing.h"
#include "rtp/timing_reply.h"
#include "rtp/udp_address.h"
#include "rtp/udp_datagram.h"
#include "rtp/udp_receive.h"
#include "session/control_session.h"

namespace {

constexpr size_t kTimingReadBytes = 128;

std::string local_bind_text(const ControlSession& s, const std::string& receiver_address) {
  return format_local_bind(is_ipv6_literal(receiver_address) ? kFamilyIpv6 : kFamilyIpv4, s.timing_local_port);
}

void count_unanswered(ControlSession& s, size_t length) {
  std::lock_guard<std::mutex> lock(s.proof_mutex);
  ++(length > 3 ? s.timing_unanswered_4_bytes_or_more : s.timing_unanswered_up_to_3_bytes);
}

void count_reply(ControlSession& s, bool from_receiver, const UdpDatagram& d, const std::vector<uint8_t>& reply,
                 const UdpPeer& peer) {
  std::lock_guard<std::mutex> lock(s.proof_mutex);
  ++s.timing_replies_sent;
  if (is_timing_request(d.bytes) && reply.size() == kTimingReplyLength && reply[0] == 0x80 && reply[1] == 0xD3) {
    ++s.timing_pt83_replies_sent;
  } else if (d.bytes.size() >= kNtpReplyLength) {
    ++s.timing_ntp_replies_sent;
  }
  if (!from_receiver) return;
  s.proof.m4_text = "timing_responder_alive=true timing_rx_packets=" + std::to_string(s.timing_rx_datagrams) +
                    " timing_tx_replies=" + std::to_string(s.timing_replies_sent) + " peer=" + peer.address + ":" +
                    std::to_string(peer.port) + " tarn_a18_timing_response=true resp_header=" +
                    (reply.size() >= 2 ? hex_dump_prefix(reply, 2) : std::string("short"));
}

void answer_datagram(const TimingResponderArgs& args, const std::optional<UdpHost>& receiver, const UdpDatagram& d,
                     int64_t arrival_ns) {
  ControlSession& s = *args.session;
  UdpPeer peer = describe_udp_peer(d.from);
  // Only the receiver's own requests may steer the drift estimate; compared as
  // values, so that a scope or a mapped address written differently still counts.
  std::optional<UdpHost> sender = udp_host_of(d.from);
  bool from_receiver = receiver.has_value() && sender == receiver;
  if (from_receiver) observe_timing_request(receiver_pll_observer(), d.bytes, arrival_ns);
  {
    std::lock_guard<std::mutex> lock(s.proof_mutex);
    ++s.timing_rx_datagrams;
    s.timing_last_peer_port = peer.port;
  }
  std::vector<uint8_t> reply = build_timing_reply(d.bytes);
  if (reply.empty()) return count_unanswered(s, d.bytes.size());
  if (reply_udp_datagram(args.socket, d.from, reply) > 0) count_reply(s, from_receiver, d, reply, peer);
}

std::string start_line(const ControlSession& s, const std::string& receiver_address) {
  TimingSelfTest t = run_timing_reply_self_test();
  return "TIMING_ORDER 01 RESPONDER_STARTED_BEFORE_SETUP1: " + local_bind_text(s, receiver_address) +
         " advertised_in_SETUP1=true receiver_hint=" + receiver_address +
         " socket_preserved_until_teardown=true tarn_a18_timing_selftest=" + bool_text(t.passed) +
         " req=80d2 resp_header=" + t.response_header + " seq_copied=" + bool_text(t.seq_copied) +
         " cookie_copied=" + bool_text(t.cookie_copied) + " origin_copied=" + bool_text(t.origin_copied) + "\n";
}

}  // namespace

void run_timing_responder(TimingResponderArgs args) {
  const ThreadFaultStack fault_stack;
  ControlSession& s = *args.session;
  const std::optional<UdpHost> receiver = parse_udp_host(args.receiver_address);
  while (s.timing_responder_running.load() != 0) {
    if (!wait_udp_readable(args.socket, 100)) continue;
    int64_t arrival_ns = steady_clock_ns();
    std::optional<UdpDatagram> d = read_udp_datagram(args.socket, kTimingReadBytes);
    if (d) answer_datagram(args, receiver, *d, arrival_ns);
  }
}

void stop_timing_responder(ControlSession& session) {
  stop_owned_thread(session.timing_responder_running, session.timing_responder_thread);
}

void start_timing_responder(ControlSession& session, const std::string& receiver_address, std::string& text) {
  stop_timing_responder(session);
  reset_receiver_pll(receiver_pll_observer(), "start_timing_responder");
  if (session.timing_socket == kInvalidSocket) {
    std::lock_guard<std::mutex> lock(session.proof_mutex);
    session.timing_responder_start_count = 0;
    session.proof.m4 = false;
    session.proof.m4_text = "timing_responder_not_started: local timing socket is not open before SETUP1";
    return;
  }
  session.timing_responder_running.exchange(1);
  {
    std::lock_guard<std::mutex> lock(session.proof_mutex);
    ++session.timing_responder_start_count;
    session.timing_responder_local_port = session.timing_local_port;
    session.proof.m4_text = "timing_responder_alive=true " + local_bind_text(session, receiver_address) +
                            " advertised_in_SETUP1=true receiver_hint=" + receiver_address +
                            " PT84_pending_until_SETUP2_controlPort";
  }
  text += start_line(session, receiver_address);
  session.timing_responder_thread =
      std::thread(run_timing_responder, TimingResponderArgs{&session, receiver_address, session.timing_socket});
}
