/*
 * Carries the outcome of one request from the listener to the formatters: totals and the first
 * mismatch are gathered while serving, then joined with the request and its sender and turned into
 * text.
 */
#pragma once
// The M5 proof texts of the control-port listener. Pure formatting.
#include <cstdint>
#include <string>
#include <vector>

#include "rtp/control_peer.h"
#include "rtp/rtx_request.h"
#include "rtp/rtx_cache_global.h"

struct RtxServeResult {
  RtxRequestTotals totals;
  std::string first_mismatch;  // empty: none
};

// Put together after the last reply has been tried, so cache_depth is the depth after serving, not
// at arrival.
struct RtxRequestReport {
  Pt85Request request;
  ControlPeerClass peer_class;
  UdpPeer peer;
  RtxServeResult result;
  uint64_t cache_depth = 0;
};

[[nodiscard]] std::string request_report_text(const RtxRequestReport& report);
[[nodiscard]] std::string rejected_peer_text(const UdpPeer& peer, const std::string& receiver_address,
                                             uint16_t receiver_control_port);
[[nodiscard]] std::string stimulus_sent_text(uint16_t stimulus_port, uint16_t local_control_port, int64_t bytes,
                                             uint16_t start_sequence, const std::vector<uint8_t>& request);
[[nodiscard]] std::string stimulus_reply_text(const std::vector<uint8_t>& reply, unsigned payload_type,
                                              bool carries_audio);
