/*
 * Takes a session from any earlier state to a paired control connection with one receiver.
 * connect_with_pin clears the results of the last attempt, resolves an endpoint, connects a new
 * client (with a possible retry over IPv4), numbers the connection, asks for /info, checks the
 * identity if one is required, and pairs. The helpers share the ControlSession: they replace its
 * client and endpoint and leave the reason of a failure in last_connect_failure. The connected
 * flag is set only after pairing has succeeded.
 */
#include "session/connect_pair.h"

#include "control/hkp_client.h"
#include "control/pair_setup.h"
#include "control/receiver_info.h"
#include "control/rtsp_connect.h"
#include "core/text.h"
#include "net/receiver_choice.h"

namespace {

void set_m3_text(ControlSession& session, std::string text) {
  update_session_proof(session, [&](TransportChainProof& p) { p.m3_text = std::move(text); });
}

std::string family_text(const NetworkEndpoint& endpoint) {
  return endpoint.family == kFamilyIpv6 ? "ipv6" : "ipv4";
}

// The common exit for failed TCP connects. The failure reason lives in the client, so it is copied
// to the session before the client is destroyed.
bool fail_connect(ControlSession& session, std::string m3_text) {
  set_m3_text(session, std::move(m3_text));
  if (session.client) session.last_connect_failure = session.client->bootstrap.failure;
  session.client.reset();
  return false;
}

// Reads the client's bootstrap record, so it has to be called while the client still exists.
std::string pairing_proof_line(const HkpClient& client) {
  return format_hkp_bootstrap_proof(client.bootstrap, "HKP_PAIRING_PROOF") + "\n";
}

// The one IPv4 retry after a failed IPv6 connect. The IPv6 client is destroyed
// (its socket closed) before the new one is made.
bool retry_over_ipv4(ControlSession& session, const ReceiverRecord& receiver, const NetworkEndpoint& ipv6,
                     const std::string& pin, std::string& lines) {
  const std::optional<NetworkEndpoint> ipv4 = resolve_raop_endpoint(receiver, false);
  // The family is checked as well, so that this retry cannot go out over IPv6 a second time.
  if (!ipv4 || ipv4->family != kFamilyIpv4) {
    lines += "zeVAdez IP_FAMILY_RUNTIME_FALLBACK: ipv6_rtsp_connect_failed=true action=abort "
             "reason=no_ipv4_fallback_endpoint_available\n";
    return fail_connect(session, "HKP TCP connect failed on IPv6; no IPv4 fallback endpoint; no audio crypto material");
  }
  lines += "zeVAdez IP_FAMILY_RUNTIME_FALLBACK: ipv6_rtsp_connect_failed=true action=retry_ipv4_before_hkp_abort "
           "ipv6_endpoint=" + format_endpoint(ipv6) + " ipv4_endpoint=" + format_endpoint(*ipv4) +
           " reason=ipv6_endpoint_connect_failed_or_homepod_ipv6_rejected\n";
  session.client.reset();
  session.client = make_hkp_client();
  lines += "HKP BOOTSTRAP 00B: retrying pure Kpp qo-owned pairing over IPv4 fallback; device=" +
           format_receiver_record(receiver) + " transient_pin=" + loggable_pin(pin) +
           " hkp=4 ip_family=ipv4 endpoint=" + format_endpoint(*ipv4) + " ipv6_preference=true effective_ipv6=false\n";
  if (!connect_rtsp_socket(*session.client, *ipv4, lines, &session.waits)) {
    lines += "zeVAdez IP_FAMILY_RUNTIME_FALLBACK_RESULT: success=false selected_family=none "
             "reason=ipv4_fallback_connect_failed\n";
    return fail_connect(session, "HKP TCP connect failed on IPv6 and IPv4 fallback; no audio crypto material");
  }
  // Replaces the endpoint only once the socket is connected; the epoch line and the identity check
  // read the address from here.
  session.endpoint = *ipv4;
  lines += "zeVAdez IP_FAMILY_RUNTIME_FALLBACK_RESULT: success=true selected_family=ipv4 selected_endpoint=" +
           format_endpoint(*ipv4) + " setup_record_will_use_same_endpoint=true\n";
  return true;
}

// Needs session.endpoint to be set, since it dereferences it. fetch_add returns the value before
// the addition, so a counter at 4 yields generation 5 and stays at 5, matching the number stored
// in the session. Each connection that gets this far takes a new number, even if pairing then
// fails.
void bind_receiver_epoch(ControlSession& session, const ReceiverRecord& receiver, std::string& lines) {
  session.receiver_network_generation = session.receiver_network_epoch_counter.fetch_add(1) + 1;
  session.receiver_identity = receiver_identity_text(receiver);
  session.receiver_hostname = receiver.host;
  lines += "duVUrav RC3A_RECEIVER_NETWORK_EPOCH_BOUND: receiver_network_generation=" +
           std::to_string(session.receiver_network_generation) + " identity=" + session.receiver_identity +
           " hostname=" + session.receiver_hostname + " endpoint=" + format_endpoint(*session.endpoint) +
           " crypto_epoch=pending_hkp control_generation=" + std::to_string(session.generation.load()) +
           " immutable_until_disconnect=true\n";
}

// GET /info decides whether the receiver that answers is the one asked for;
// when it is not, or it cannot tell, the connection is closed before any
// pairing.
bool is_required_receiver(ControlSession& session, bool info_answered, const RequiredIdentity& required,
                          std::string& lines) {
  // The body is read only if the request was answered. The identity is also empty when the body
  // does not parse, so info_answered is needed below to tell the two cases apart.
  session.last_answered_identity = info_answered ? info_identity(session.client->info_body) : std::string();
  const IdentityVerdict verdict = judge_identity(required, session.last_answered_identity);
  if (verdict == IdentityVerdict::Confirmed) return true;
  lines += "zeVAdez RECEIVER_IDENTITY_CHECK: required_device_id=" + required.id + " answered_device_id=" +
           (session.last_answered_identity.empty() ? std::string("none") : session.last_answered_identity) +
           " info_answered=" + bool_text(info_answered) + " heard_by_multicast_dns=" + bool_text(required.heard_here) +
           " verdict=" + (verdict == IdentityVerdict::AnotherDevice ? "another_device" : "unconfirmed") +
           " endpoint=" + format_endpoint(*session.endpoint) + " action=close_before_pairing\n";
  set_m3_text(session, "HKP not attempted: the receiver that answered is not the session's");
  // Tested before the verdict, so that silence is reported as NoAnswer whatever judge_identity
  // made of the empty identity.
  if (!info_answered) {
    session.last_connect_failure = ConnectFailure::NoAnswer;
  } else if (verdict == IdentityVerdict::Unconfirmed) {
    session.last_connect_failure = ConnectFailure::Unconfirmed;
  } else {
    // Where multicast DNS heard the device asked for, an answer naming
    // another may be that device naming itself two ways: say what was heard.
    session.last_connect_failure = required.heard_here ? ConnectFailure::IdsDisagree : ConnectFailure::OtherDevice;
  }
  // Only the client goes. Endpoint, receiver identity and generation keep the values of this
  // attempt until the next connect_with_pin clears them.
  session.client.reset();
  return false;
}

}  // namespace

// A body that does not parse gives an empty id, and the parser's error text is dropped. The id
// goes through receiver_identity_id, the form that judge_identity is handed.
std::string info_identity(const std::vector<uint8_t>& info_body) {
  ReceiverInfo info;
  std::string error;
  if (!parse_info_response(info_body, info, error)) return {};
  return receiver_identity_id(info.device_id);
}

// Returns the record's text as it stands, without receiver_identity_id, so it should not be
// compared directly with info_identity. It is empty if all three fields are.
std::string receiver_identity_text(const ReceiverRecord& receiver) {
  if (!receiver.device_id.empty()) return receiver.device_id;
  if (!receiver.raop_device_id.empty()) return receiver.raop_device_id;
  return receiver.raop_id;
}

bool connect_with_pin(ControlSession& session, const ReceiverRecord& receiver, std::string_view pin_option,
                      std::string& lines, bool prefer_ipv6, const RequiredIdentity& required) {
  expect_control_lock_held(session);  // closes the old control socket and registers the new one
  // Everything an earlier attempt left is cleared before the first possible return, so that a
  // failure here cannot be read together with an old identity, generation or error.
  session.connected = false;
  session.last_connect_failure = ConnectFailure::None;
  session.last_pairing_error = 0;
  session.last_answered_identity.clear();
  session.required_identity = required;
  session.endpoint.reset();
  session.receiver_network_generation = 0;
  session.receiver_identity.clear();
  session.receiver_hostname.clear();
  update_session_proof(session, [](TransportChainProof& p) { p.m3 = p.m6 = false; });

  const std::optional<NetworkEndpoint> endpoint = resolve_raop_endpoint(receiver, prefer_ipv6);
  if (!endpoint) {
    lines += "HKP BOOTSTRAP FAIL: no RAOP IPv4/IPv6 endpoint available for device=" +
             format_receiver_record(receiver) + " prefer_ipv6=" + bool_text(prefer_ipv6) + "\n";
    set_m3_text(session, "HKP not attempted: no RAOP endpoint");
    session.last_connect_failure = ConnectFailure::NoEndpoint;
    return false;
  }
  // Reset first, because a plain assignment would build the new client while the old one still
  // existed.
  session.client.reset();
  session.client = make_hkp_client();
  // This value only feeds log lines, through loggable_pin; pairing below is given pin_option
  // itself.
  const std::string pin = transient_pin_or_default(pin_option);
  lines += "HKP BOOTSTRAP 00: pure Kpp qo-owned pairing bootstrap begin; device=" + format_receiver_record(receiver) +
           " transient_pin=" + loggable_pin(pin) + " hkp=4 ip_family=" + family_text(*endpoint) +
           " endpoint=" + format_endpoint(*endpoint) + " ipv6_preference=" + bool_text(prefer_ipv6) + "\n";
  if (connect_rtsp_socket(*session.client, *endpoint, lines, &session.waits)) {
    // Past this chain session.endpoint is set, here or by the retry. A retry needs both the IPv6
    // preference and an IPv6 endpoint: if IPv6 was preferred but the receiver resolved to IPv4, a
    // second try would repeat the same family, so the failure is final.
    session.endpoint = *endpoint;
  } else if (!prefer_ipv6 || endpoint->family != kFamilyIpv6) {
    return fail_connect(session, "HKP TCP connect failed; no audio crypto material");
  } else if (!retry_over_ipv4(session, receiver, *endpoint, pin, lines)) {
    return false;
  }
  bind_receiver_epoch(session, receiver, lines);
  bool paired = false;
  {
    // Lives to the end of the block, so it spans GET /info, the identity check and pair-setup, and
    // is gone before the pairing result is examined.
    const SocketWait wait = control_socket_wait(session, SocketWaitKind::CutAtRaise);
    const bool info_answered = request_info(*session.client, lines);
    // With no required id the check is skipped: pairing goes ahead even if /info was not answered,
    // and last_answered_identity stays empty. The check has to stand before pair-setup, so that
    // another device is never paired with.
    if (!required.id.empty() && !is_required_receiver(session, info_answered, required, lines)) return false;
    paired = run_transient_pair_setup(*session.client, pin_option, lines);
  }
  if (!paired) {
    // Proof text, log line, failure and the receiver's error code all come from the client's
    // bootstrap record, so the reset must stay last.
    set_m3_text(session, "HKP transient pair-setup failed; " + session.client->bootstrap.last_error);
    lines += pairing_proof_line(*session.client);
    session.last_connect_failure = session.client->bootstrap.failure;
    session.last_pairing_error = session.client->bootstrap.receiver_error;
    session.client.reset();
    return false;
  }
  session.connected = true;
  lines += "duVUrav RC3A_RECEIVER_NETWORK_EPOCH_READY: receiver_network_generation=" +
           std::to_string(session.receiver_network_generation) + " endpoint=" + format_endpoint(*session.endpoint) +
           " hkp_pairing_complete=true encrypted_rtsp_same_endpoint_required=true\n";
  update_session_proof(session, [&](TransportChainProof& p) {
    // Both flags stay false after a successful pairing: it secures the control channel only. The
    // texts say what is still open, the audio key until SETUP2 and the first /feedback. The
    // session key appears only as a hash.
    p.m3 = false;
    p.m3_text = "hkp_pair_setup_m1_m4=true rtsp_control_cipher_installed=true audio_cipher_present=pending_real_SETUP2 "
                "key_present=pending_real_SETUP2 iv_present=pending_real_SETUP2 raw_secret_logged=false key_hash_only=" +
                session.client->bootstrap.session_key_hash_only;
    p.m6 = false;
    p.m6_text = "encrypted RTSP transport installed; /feedback not yet sent";
  });
  lines += pairing_proof_line(*session.client);
  return true;
}
