// The requests of a running session and its end, against the receiver
// emulator: the volume scale's clamping, a volume that gets no answer or is
// cut by a stop, a TEARDOWN answered with an error status, the teardown of a
// session that never connected, and what the start gate hands to the stream
// handle, the resend cache emptied by every start and left alone by a
// refusal; the address forms of the requests.
#include <gtest/gtest.h>

#include <future>

#include "rtp/rtx_cache_global.h"
#include "session/rtp_start.h"
#include "session/rtp_start_gate.h"
#include "session/session_uri.h"
#include "session/teardown.h"
#include "session/volume_request.h"
#include "support/session_emulator_support.h"

namespace {

TEST(VolumeRequest, TheLevelIsClampedToTheReceiversScale) {
  ConnectedEmulator peer;
  ASSERT_TRUE(start_recording(peer)) << peer.lines;
  const std::pair<float, const char*> levels[] = {{6.0f, "0.00"}, {-45.0f, "-30.00"}, {-30.0f, "-30.00"},
                                                  {0.0f, "0.00"}, {-12.5f, "-12.50"}};
  for (const auto& [level, sent] : levels) {
    std::string text;
    EXPECT_TRUE(send_volume_set_parameter(peer.session, level, text)) << text;
    EXPECT_EQ(text.rfind(std::string("volume_db=") + sent + " ", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(" status=200 ok=true")) << text;
  }
  const auto bodies = peer.emulator.wait_events({"\"event\": \"volume\""}, std::size(levels));
  ASSERT_EQ(bodies.size(), std::size(levels));
  for (size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(json_text_field(bodies[i], "body"), std::string("volume: ") + levels[i].second + "\\r\\n");
  }
}

TEST(VolumeRequest, NoAnswerGivesStatusZeroAndTheTransportError) {
  const ShortRtspTimeout timeout;
  ConnectedEmulator peer({"--close", "volume"});
  ASSERT_TRUE(start_recording(peer)) << peer.lines;
  std::string text;
  EXPECT_FALSE(send_volume_set_parameter(peer.session, -20.0f, text));
  EXPECT_TRUE(contains(text, " status=0 ok=false err=")) << text;
  EXPECT_TRUE(contains(text, "recv=0")) << text;
}

// The volume is sent as a step of the start: a stop raised while it waits for
// its answer cuts it at once, as every other start step, not after the grace
// left to a running session's requests.
TEST(VolumeRequest, AStopCutsItsWaitAtOnce) {
  ConnectedEmulator peer({"--silent", "volume"});
  ASSERT_TRUE(start_recording(peer)) << peer.lines;
  std::string text;
  auto request = std::async(std::launch::async, [&] { return send_volume_set_parameter(peer.session, -20.0f, text); });
  ASSERT_EQ(peer.emulator.wait_events({"\"event\": \"silent_instead_of_answer\"", "\"kind\": \"volume\""}).size(),
            1u);
  peer.session.waits.raise();
  EXPECT_FALSE(request.get());
  EXPECT_EQ(peer.session.waits.requests_cut_after_grace(), 0u) << "the volume waited for the grace";
  peer.session.waits.lower();
  EXPECT_TRUE(contains(text, " status=0 ok=false err=")) << text;
}

TEST(Teardown, AnErrorStatusIsReportedAndTheSessionStillParks) {
  ConnectedEmulator peer({"--status", "teardown=500"});
  ASSERT_TRUE(peer.connected) << peer.lines;
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(peer.session, down));
  EXPECT_TRUE(contains(down, "TEARDOWN encrypted RTSP sent: status=500 ")) << down;
  EXPECT_EQ(peer.session.phase, SerializerPhase::Parked);
  EXPECT_EQ(peer.emulator.wait_events({"\"event\": \"teardown\""}).size(), 1u);
}

TEST(Teardown, ASessionThatNeverConnectedOnlyParks) {
  ControlSession session;
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(session, down));
  EXPECT_TRUE(contains(down, "TEARDOWN skipped: encrypted RTSP control cipher not installed.\n")) << down;
  EXPECT_TRUE(contains(down, "RC3A_RECEIVER_NETWORK_EPOCH_INVALIDATED: receiver_network_generation=0 old_endpoint=none "))
      << down;
  EXPECT_EQ(session.phase, SerializerPhase::Parked);
}

RtpWirePacket cached_packet(uint16_t sequence) {
  RtpWirePacket packet;
  packet.sequence = sequence;
  packet.wire.assign(40, 0x5A);
  return packet;
}

TEST(RtpStartGate, ResultValuesReachTheHandleAndOnlyAStartEmptiesTheResendCache) {
  ConnectedEmulator peer;
  ASSERT_TRUE(peer.connected) << peer.lines;
  SetupRecordResult result = setup_record_current_session(peer.session, peer.receiver, StreamContract{}, peer.lines);
  ASSERT_TRUE(is_setup_record_proof_complete(result)) << peer.lines;
  ASSERT_EQ(result.timing_port, 0);  // the emulator names none: no reason to refuse
  result.frames_per_packet = 0;      // falls back to the session's own value
  result.rtp_payload_type = 106;

  // A refusal leaves a packet of an earlier stream where it is ...
  record_rtx_packet(cached_packet(4242));
  SetupRecordResult refused = init_setup_record_result();
  std::string lines;
  EXPECT_FALSE(open_rtp_start_gate(peer.session, refused, lines));
  EXPECT_TRUE(is_rtx_packet_cached(4242));

  // ... and a start empties the cache before its handle exists.
  for (int start = 0; start < 2; ++start) {
    record_rtx_packet(cached_packet(4242));
    std::optional<RtpStartSettings> settings = open_rtp_start_gate(peer.session, result, lines);
    ASSERT_TRUE(settings) << lines;
    EXPECT_EQ(get_rtx_cache_depth(), 0u) << start;
    EXPECT_EQ(settings->data.frames_per_packet, 352);
    EXPECT_EQ(settings->data.payload_type, 106);
  }
  StreamHandle h;
  start_streaming_live_owned(peer.session, result, lines, h);
  EXPECT_TRUE(contains(lines, "ALAC_LANE_STREAM_HANDLE_BOUND: mode_index=0 ")) << lines;
  EXPECT_TRUE(contains(lines, " rtp_payload_type=106 pt106_probe=true\n")) << lines;
  EXPECT_EQ(h.rtp_payload_type, 106);
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(peer.session, down));
}

}  // namespace

namespace {

NetworkEndpoint endpoint_of(int32_t family, std::string address, std::string host, uint32_t scope = 0) {
  NetworkEndpoint e;
  e.family = family;
  e.address = std::move(address);
  e.host = std::move(host);
  e.port = 7000;
  e.scope_id = scope;
  return e;
}

// The address forms of the requests: the socket host with the IPv6 zone and
// the one URI of every request of the session, an IPv6 address (typed as a
// host or not) always bracketed with its zone.
TEST(SessionUri, AddressFormsFromATable) {
  struct Case {
    const char* name;
    std::optional<NetworkEndpoint> endpoint;
    const char* socket_host;
    const char* uri;
  };
  const Case cases[] = {
      {"link_local_scope_4", endpoint_of(kFamilyIpv6, "fe80::1", "", 4), "fe80::1%4", "rtsp://[fe80::1%4]/U"},
      {"ipv6_scope_0", endpoint_of(kFamilyIpv6, "fe80::1", ""), "fe80::1", "rtsp://[fe80::1]/U"},
      {"typed_ipv6_host", endpoint_of(kFamilyIpv6, "::1", "::1"), "::1", "rtsp://[::1]/U"},
      {"typed_zoned_host", endpoint_of(kFamilyIpv6, "fe80::1", "fe80::1%v0", 4), "fe80::1%4", "rtsp://[fe80::1%4]/U"},
      {"bracketed_host", endpoint_of(kFamilyIpv6, "fe80::1", "[fe80::1]"), "fe80::1", "rtsp://[fe80::1]/U"},
      {"host_name_never_bracketed", endpoint_of(kFamilyIpv6, "fe80::1", "speaker"), "fe80::1", "rtsp://speaker/U"},
      {"ipv4", endpoint_of(kFamilyIpv4, "192.0.2.7", ""), "192.0.2.7", "rtsp://192.0.2.7/U"},
      {"typed_ipv4_host", endpoint_of(kFamilyIpv4, "192.0.2.7", "192.0.2.7"), "192.0.2.7", "rtsp://192.0.2.7/U"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(endpoint_socket_host(*c.endpoint), c.socket_host);
    EXPECT_EQ(session_request_uri(c.endpoint, "U"), c.uri);
  }
  EXPECT_EQ(session_request_uri(std::nullopt, "U"), "rtsp://*/U");
}

}  // namespace
