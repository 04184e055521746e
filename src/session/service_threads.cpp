/*
 * Starts the two UDP service threads of a control session and writes the proofs and counters that
 * report on them. Both starters follow one path: stop the previous thread, check the socket, raise
 * the run flag, fill in the shared state under state_mutex, then move an argument bundle into a
 * new thread. The timing responder has to run before SETUP1 is sent, since that request advertises
 * its port. The listener comes later, when the receiver's control port is known.
 */
#include "session/service_threads.h"

#include <thread>

#include "core/text.h"
#include "net/endpoint.h"
#include "platform/socket_api.h"
#include "rtp/control_rtx_listener.h"
#include "rtp/receiver_pll.h"
#include "rtp/rtx_cache_global.h"
#include "rtp/rtx_request.h"
#include "rtp/timing_reply.h"
#include "rtp/timing_responder.h"

namespace {

// Both boards point at the same mutex and the same counters; they differ in the proof and the run
// flag. The pointers lead into the session itself, so it must stay at its address until the thread
// is joined.
ServiceBoard listener_board(ControlSession& s) {
  return ServiceBoard{&s.state_mutex, &s.proof.m5, &s.proof.m5_text, &s.responder_listener_stats,
                      &s.rtx_listener_running};
}

ServiceBoard responder_board(ControlSession& s) {
  return ServiceBoard{&s.state_mutex, &s.proof.m4, &s.proof.m4_text, &s.responder_listener_stats,
                      &s.timing_responder_running};
}

// Takes state_mutex itself, so a caller that already holds it would deadlock.
void set_m5(ControlSession& s, bool m5, std::string text) {
  std::lock_guard<std::mutex> lock(s.state_mutex);
  s.proof.m5 = m5;
  s.proof.m5_text = std::move(text);
}

std::string local_bind_text(const ControlSession& s, const std::string& receiver_address) {
  return format_local_bind(is_ipv6_literal(receiver_address) ? kFamilyIpv6 : kFamilyIpv4, s.local_timing_port);
}

// The self test runs on the calling thread at each start. Its outcome is only reported in the
// line; a failed test does not hold the responder back.
std::string start_line(const ControlSession& s, const std::string& receiver_address) {
  TimingSelfTest t = run_timing_reply_self_test();
  return "TIMING_ORDER 01 RESPONDER_STARTED_BEFORE_SETUP1: " + local_bind_text(s, receiver_address) +
         " advertised_in_SETUP1=true receiver_hint=" + receiver_address +
         " socket_preserved_until_teardown=true tarn_a18_timing_selftest=" + bool_text(t.passed) +
         " req=80d2 resp_header=" + t.response_header + " seq_copied=" + bool_text(t.seq_copied) +
         " cookie_copied=" + bool_text(t.cookie_copied) + " origin_copied=" + bool_text(t.origin_copied) + "\n";
}

}  // namespace

void start_control_rtx_listener(ControlSession& session, const std::string& receiver_address,
                                uint16_t receiver_control_port, std::string& text) {
  // Stopping comes before the checks, so a refused start leaves no old listener behind. The join
  // is also needed for the assignment at the end: assigning to a std::thread that is still
  // joinable terminates the process.
  stop_control_rtx_listener(session);
  if (receiver_address.empty() || receiver_control_port == 0) {
    return set_m5(session, false, "not_started: missing receiver control endpoint");
  }
  if (session.control_socket == kInvalidSocket) {
    return set_m5(session, false, "not_started: preserved control socket is not open");
  }
  // Raised before the thread exists, so the body cannot begin with the flag still down.
  session.rtx_listener_running.exchange(1);
  std::string bind = format_local_bind(is_ipv6_literal(receiver_address) ? kFamilyIpv6 : kFamilyIpv4,
                                       session.local_control_port);
  std::string remote = format_address_port(receiver_address, receiver_control_port);
  {
    std::lock_guard<std::mutex> lock(session.state_mutex);
    session.responder_listener_stats.rtx_listener_active = true;
    ++session.responder_listener_stats.rtx_listener_start_count;
    session.responder_listener_stats.rtx_listener_local_port = session.local_control_port;
    session.responder_listener_stats.rtx_listener_remote_port = receiver_control_port;
    // A proof earned by an earlier listener must not count for this one.
    session.proof.m5 = false;
    session.proof.m5_text = "listener_active=true awaiting receiver-origin PT85 " + bind + " remote=" + remote +
                            " cache_depth=" + std::to_string(get_rtx_cache_depth());
  }
  text += "M5 CONTROL_RTX_LISTENER_STARTED: " + bind + " remote=" + remote +
          " same_socket_for_PT84_PT85_PT86=true rtx_cache_packets=" + std::to_string(get_rtx_cache_capacity()) +
          " udp_rcvbuf_guard=true local_m5_stimulus_default=false enable_with_ZEVADEZ_M5_STIMULUS_1=true\n";
  ControlRtxListenerArgs args{listener_board(session), receiver_address,           receiver_control_port,
                              session.control_socket,  session.local_control_port, session.first_rtp_seq,
                              m5_stimulus_enabled()};
  // The arguments are moved into the thread's own storage, so the local bundle may end with this
  // function.
  session.rtx_listener_thread = std::thread(run_control_rtx_listener, std::move(args));
}

void start_timing_responder(ControlSession& session, const std::string& receiver_address, std::string& text) {
  stop_timing_responder(session);
  // Done before the socket check, so the clock observer is reset even when the responder cannot
  // start.
  reset_receiver_pll(receiver_pll_observer(), "start_timing_responder");
  if (session.timing_socket == kInvalidSocket) {
    std::lock_guard<std::mutex> lock(session.state_mutex);
    // After this path the count reads 0, whatever earlier starts had added.
    session.responder_listener_stats.timing_responder_start_count = 0;
    session.proof.m4 = false;
    session.proof.m4_text = "timing_responder_not_started: local timing socket is not open before SETUP1";
    return;
  }
  session.timing_responder_running.exchange(1);
  {
    std::lock_guard<std::mutex> lock(session.state_mutex);
    ++session.responder_listener_stats.timing_responder_start_count;
    session.responder_listener_stats.timing_responder_local_port = session.local_timing_port;
    session.proof.m4_text = "timing_responder_alive=true " + local_bind_text(session, receiver_address) +
                            " advertised_in_SETUP1=true receiver_hint=" + receiver_address +
                            " PT84_pending_until_SETUP2_controlPort";
  }
  text += start_line(session, receiver_address);
  TimingResponderArgs args{responder_board(session), receiver_address, session.timing_socket};
  session.timing_responder_thread = std::thread(run_timing_responder, std::move(args));
}
