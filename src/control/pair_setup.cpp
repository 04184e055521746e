/*
 * Runs the four-message PIN pairing that ends with an encrypted control connection.
 * run_transient_pair_setup checks the PIN, exchanges M1 and M2 for the receiver's salt and public
 * key, computes the SRP proof from them, exchanges M3 and M4, and installs the cipher from the
 * session key. The steps share a PairStep, which carries the client, the transcript and the PIN as
 * lines may show it. The first step that fails records its reason and kind in client.bootstrap and
 * stops the run; nothing here retries. The order is fixed, since each step needs what the one
 * before it produced.
 */
#include "control/pair_setup.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <optional>

#include "control/control_keys.h"
#include "control/rtsp_exchange.h"
#include "control/srp_client.h"
#include "control/tlv8.h"
#include "core/text.h"

namespace {

constexpr size_t kBodyHexLimit = 128;

// Holds references only, so it must not outlive the run that creates it. pin is the loggable form,
// not the PIN itself; the real one stays in run_transient_pair_setup, which hands it to the SRP
// computation.
struct PairStep {
  HkpClient& client;
  std::string& transcript;
  const std::string& pin;

  void line(const std::string& text) { transcript += text + "\n"; }
  // Records the failure and returns false, so a caller can fail and return in one statement. A
  // later call overwrites the earlier reason and kind. An empty text writes no line, which suits
  // the M2 check: its line with the state and lengths is already out by then.
  bool fail(const std::string& error, const std::string& text,
            ConnectFailure kind = ConnectFailure::PairingFailed) {
    client.bootstrap.last_error = error;
    client.bootstrap.failure = kind;
    if (!text.empty()) line(text);
    return false;
  }
};

// Compares with '0' and '9' directly, so the locale has no say and non-ASCII digits are refused.
bool is_four_digits(const std::string& pin) {
  if (pin.size() != 4) return false;
  for (char c : pin)
    if (c < '0' || c > '9') return false;
  return true;
}

uint8_t state_of(const Tlv8Map& items) {
  auto it = items.find(tlv8_type::kState);
  // The whole || test is the condition of the ?:, so front() runs only on a non-empty value. A
  // missing state reads as 0, which matches neither the 2 nor the 4 the callers look for.
  return it == items.end() || it->second.empty() ? 0 : it->second.front();
}

// A missing item and an empty one both come back as an empty vector, so callers need to test only
// the size.
std::vector<uint8_t> value_of(const Tlv8Map& items, uint8_t type) {
  auto it = items.find(type);
  return it == items.end() ? std::vector<uint8_t>{} : it->second;
}

// The receiver's error value in place of a step's answer; 0 when it gave none.
uint8_t receiver_error_of(const Tlv8Map& items) {
  const std::vector<uint8_t> error = value_of(items, tlv8_type::kError);
  return error.empty() ? 0 : error.front();
}

// Fails the pairing with the receiver's error value. Only an authentication
// error answering our proof (M3) says the PIN did not match, and no retry can
// change that. Busy, back-off, too many attempts and the rest say "not now":
// the caller tries again. `tag` starts the transcript line.
bool fail_with_receiver_error(PairStep& step, uint8_t code, bool proof_sent, const std::string& tag) {
  // The M2 step passes proof_sent as false, so even an authentication code there stays
  // PairingFailed.
  const bool pin_refused = proof_sent && code == tlv8_error::kAuthentication;
  const std::string number = std::to_string(code);
  step.client.bootstrap.receiver_error = code;
  return step.fail(pin_refused ? "the receiver refused the PIN (pair-setup error " + number + ")"
                               : "the receiver did not complete pairing (pair-setup error " + number + ")",
                   tag + "receiver_error=" + number + " pin_refused=" + bool_text(pin_refused),
                   pin_refused ? ConnectFailure::PinRefused : ConnectFailure::PairingFailed);
}

// Sends one pair-setup body; the response, or none with the failure recorded.
std::optional<RtspResponse> post_pair_setup(PairStep& step, const std::vector<uint8_t>& body, const char* no_reply,
                                            const char* bad_status_tag, const char* bad_status_text) {
  std::string error;
  auto response = send_plain_rtsp(step.client, "POST", "/pair-setup", "application/octet-stream", body,
                                  {{"X-Apple-HKP", "4"}}, error);
  // No response means the exchange itself failed, so the kind is NoAnswer; a wrong status below is
  // still an answer and keeps the default PairingFailed.
  if (!response) {
    (void)step.fail(error, std::string(no_reply) + error, ConnectFailure::NoAnswer);
    return std::nullopt;
  }
  // Only 200 goes on; another 2xx status is a failure here, unlike in request_info.
  if (response->status != 200) {
    const std::string error_text = bad_status_text + std::to_string(response->status);
    (void)step.fail(error_text, std::string(bad_status_tag) + error_text +
                                    " body_hex=" + hex_dump_limited(response->body, kBodyHexLimit));
    return std::nullopt;
  }
  return response;
}

// M1 out, M2 in; the salt and server key on success.
std::optional<Tlv8Map> exchange_m1_m2(PairStep& step) {
  const std::vector<uint8_t> m1 = build_pair_setup_m1();
  auto& proof = step.client.bootstrap;
  proof.m1_sent = true;
  proof.m1_body_hex = hex_dump_limited(m1, 64);
  step.line(
      "HKP 04 M1_WIRE_SHAPE_TRANSIENT_FLAGS: method=POST uri=/pair-setup "
      "content_type=application/octet-stream header=X-Apple-HKP:4 pin=" +
      step.pin + " body_len=" + std::to_string(m1.size()) + " body_hex=" + proof.m1_body_hex +
      " expected_body_hex=000100060101130410000000");
  auto response = post_pair_setup(
      step, m1, "HKP 04 PAIR_SETUP_M1_SEND_FAIL: ", "HKP 04 PAIR_SETUP_M1_M2_FAIL: ", "pair-setup M1/M2 status=");
  if (!response) return std::nullopt;
  Tlv8Map m2 = decode_tlv8(response->body);
  const uint8_t state = state_of(m2);
  const size_t salt_len = value_of(m2, tlv8_type::kSalt).size();
  const size_t key_len = value_of(m2, tlv8_type::kPublicKey).size();
  // The later m2->at() calls for the salt and key rely on this: at() throws on a missing item, and
  // past this check both are present and non-empty. An answer with state 2 and an error item but
  // no salt has salt_len 0 and is refused.
  proof.m2_received = state == 2 && salt_len > 0 && key_len > 0;
  step.line("HKP 04 PAIR_SETUP_M1_M2_OK: pin=" + step.pin + " hkp=4 m1_body_len=" + std::to_string(m1.size()) +
            " status=200 m2_body_len=" + std::to_string(response->body.size()) + " m2_state=" + std::to_string(state) +
            " salt_len=" + std::to_string(salt_len) + " server_public_key_len=" + std::to_string(key_len));
  if (!proof.m2_received) {
    // Busy and too-many-attempts answers usually come here, before any proof.
    if (const uint8_t code = receiver_error_of(m2); code != 0) {
      (void)fail_with_receiver_error(step, code, false, "HKP 04 PAIR_SETUP_M2_RECEIVER_ERROR: ");
    } else {
      (void)step.fail("M2 lacks state=2/salt/server public key", "");
    }
    return std::nullopt;
  }
  return m2;
}

// Compared in constant time: how long a mismatch takes to find must not tell a
// forger how many leading bytes of its proof were right.
bool same_proof(std::span<const uint8_t> received, std::span<const uint8_t> expected) {
  return received.size() == expected.size() && CRYPTO_memcmp(received.data(), expected.data(), expected.size()) == 0;
}

// M3 out, M4 in; true when the receiver proved the session key.
bool exchange_m3_m4(PairStep& step, const SrpClientProof& srp) {
  const std::vector<uint8_t> m3 = encode_tlv8(
      {{tlv8_type::kState, {0x03}}, {tlv8_type::kPublicKey, srp.public_key}, {tlv8_type::kProof, srp.client_proof}});
  auto& proof = step.client.bootstrap;
  proof.m3_sent = true;
  // Only the lengths of the public key and the proof are written, not their bytes.
  step.line("HKP 05 PAIR_SETUP_M3_TX: pin=" + step.pin +
            " hkp=4 client_public_key_len=" + std::to_string(srp.public_key.size()) +
            " client_proof_len=" + std::to_string(srp.client_proof.size()) + " body_len=" + std::to_string(m3.size()));
  auto response = post_pair_setup(
      step, m3, "HKP 06 PAIR_SETUP_M4_RECV_FAIL: ", "HKP 06 PAIR_SETUP_M4_FAIL: ", "pair-setup M4 status=");
  if (!response) return false;
  const Tlv8Map m4 = decode_tlv8(response->body);
  const std::vector<uint8_t> server_proof = value_of(m4, tlv8_type::kProof);
  proof.m4_received = state_of(m4) == 4 || server_proof.empty();
  // An error item counts only when the proof is absent. With a proof present the comparison below
  // decides, whatever else the answer holds.
  if (const uint8_t code = receiver_error_of(m4); server_proof.empty() && code != 0) {
    return fail_with_receiver_error(step, code, true, "HKP 06 PAIR_SETUP_M4_SERVER_PROOF_MISSING: server_proof_len=0 ");
  }
  if (!same_proof(server_proof, srp.expected_server_proof)) {
    const char* what =
        server_proof.empty() ? "HKP pair-setup M4 server proof missing" : "HKP pair-setup M4 server proof mismatch";
    const char* tag = server_proof.empty() ? "HKP 06 PAIR_SETUP_M4_SERVER_PROOF_MISSING: server_proof_len="
                                           : "HKP 06 PAIR_SETUP_M4_SERVER_PROOF_MISMATCH: server_proof_len=";
    return step.fail(what, tag + std::to_string(server_proof.size()));
  }
  // The key reaches the client only after the server proof matched, so install_keys, which reads
  // it from there, does not run on a key from a failed exchange.
  step.client.session_key = srp.session_key;
  proof.session_key_hash_only = fnv1a64_hex(srp.session_key);
  step.line("HKP 06 PAIR_SETUP_M4_OK: pin=" + step.pin + " hkp=4 m4_body_len=" + std::to_string(response->body.size()) +
            " server_proof_len=" + std::to_string(server_proof.size()) +
            " session_key_hash_only=" + proof.session_key_hash_only);
  return true;
}

// Has to follow M4: the pairing messages travel in plain, and send_encrypted_rtsp refuses to send
// until the cipher is installed.
bool install_keys(PairStep& step) {
  std::string error;
  const bool swapped = cipher_swap_requested();
  if (!install_control_cipher(step.client.cipher, step.client.session_key, error, swapped))
    return step.fail("control cipher install failed: " + error, "HKP 09 CONTROL_CIPHER_INSTALL_FAIL: " + error);
  step.client.bootstrap.control_cipher_installed = true;
  step.line(std::string("HKP 07 READY_FOR_ENCRYPTED_RTSP: PIN ") + kDefaultTransientPin +
            " transient SRP M1/M2/M3/M4 completed; SETUP1 will now be sent through qo-owned encrypted RTSP frame "
            "codec");
  step.line(std::string("HKP 09 CONTROL_CIPHER_INSTALLED: Kpp HKDF-SHA512 + ChaCha20-Poly1305 RTSP frame codec is "
                        "active direction=") +
            cipher_direction_name(step.client.cipher) + " tarn_label_order=true");
  return true;
}

}  // namespace

std::string transient_pin_or_default(std::string_view pin) {
  std::string trimmed = trim_whitespace(pin);
  return trimmed.empty() ? std::string(kDefaultTransientPin) : trimmed;
}

std::vector<uint8_t> build_pair_setup_m1() {
  // Each item is type, length and value, so the three take 3 + 3 + 6 = 12 bytes.
  return encode_tlv8({{tlv8_type::kMethod, {0x00}}, {tlv8_type::kState, {0x01}}, {tlv8_type::kFlags, {0x10, 0, 0, 0}}});
}

// The environment is read on each call, and a value outside the four words, an empty one included,
// means no swap.
bool cipher_swap_requested() {
  const char* value = std::getenv("ZEVADEZ_RTSP_CIPHER_DIRECTION");
  if (value == nullptr) return false;
  const std::string lower = to_lower_copy(value);
  return lower == "swap" || lower == "swapped" || lower == "reverse" || lower == "reversed";
}

std::string loggable_pin(std::string_view pin) {
  return pin == kDefaultTransientPin ? std::string(pin) : std::string("non_default");
}

bool run_transient_pair_setup(HkpClient& client, std::string_view pin_text, std::string& transcript) {
  const std::string pin = transient_pin_or_default(pin_text);
  // Stored before the digit check, so a malformed PIN is also reported only in its loggable form.
  client.bootstrap.pin = loggable_pin(pin);
  // step.pin refers to client.bootstrap.pin, so that field must stay unchanged while step is in
  // use.
  PairStep step{client, transcript, client.bootstrap.pin};
  if (!is_four_digits(pin)) {
    const std::string error =
        std::string("invalid transient PIN; expected four ASCII digits, normally ") + kDefaultTransientPin;
    return step.fail(error, "HKP PIN ERROR: " + error);
  }
  const auto m2 = exchange_m1_m2(step);
  if (!m2) return false;
  std::string error;
  const SrpClientProof srp =
      compute_srp_client_proof(pin, m2->at(tlv8_type::kSalt), m2->at(tlv8_type::kPublicKey), error);
  if (!srp.ok) return step.fail(error, "HKP 05 SRP_M3_BUILD_FAIL: " + error);
  return exchange_m3_m4(step, srp) && install_keys(step);
}
