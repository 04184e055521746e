/*
 * Handles the lifetime of a control client, makes its random identifiers, and puts its cipher and
 * pairing state into text. A new client draws its own device id and derives the dacp id from it;
 * its destructor closes the socket through the same function that callers may use earlier.
 */
#include "control/hkp_client.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <utility>

#include "core/text.h"

namespace {

std::string remove_colons(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ':') out.push_back(c);
  return out;
}

}  // namespace

// device_id must stay declared before dacp_id in the class, since members are built in that order
// and the second reads the first.
HkpClient::HkpClient() : device_id(make_random_device_id()), dacp_id(remove_colons(device_id)) {}

HkpClient::~HkpClient() { close_hkp_socket(*this); }

std::unique_ptr<HkpClient> make_hkp_client() { return std::make_unique<HkpClient>(); }

void close_hkp_socket(HkpClient& client) {
  if (client.sock >= 0) ::close(client.sock);
  // Makes a second call harmless: the destructor after an explicit close will not close a
  // descriptor number that has since been reused.
  client.sock = -1;
}

std::string make_random_device_id() {
  std::random_device device;
  std::string out;
  char pair[4];
  for (int i = 0; i < 6; ++i) {
    // The mask keeps the value to two digits, so 10 prints as 0A and fits pair with its
    // terminator.
    std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned>(device() & 0xFFu));
    if (i > 0) out.push_back(':');
    out += pair;
  }
  return out;
}

std::string make_session_uuid() {
  std::array<uint8_t, 16> bytes{};
  // If OpenSSL cannot deliver random bytes, the system's random device fills the array instead.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<uint8_t>(device() & 0xFFu);
  }
  // The version nibble becomes 4, so AB turns into 4B; the next line sets the top two bits to 10,
  // so FF turns into BF.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  char pair[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned>(bytes[i]));
    out += pair;
  }
  return out;
}

bool is_cipher_installed(const ControlCipherState& cipher) {
  // Looks only at the sizes, so an empty key left by a failed derivation reads as not installed.
  return cipher.write_key.size() == 32 && cipher.read_key.size() == 32;
}

bool is_control_cipher_installed(const HkpClient& client) { return is_cipher_installed(client.cipher); }

const char* cipher_direction_name(const ControlCipherState& cipher) {
  return cipher.direction == 1 ? "swapped_read_write" : "normal_write_read";
}

std::string control_cipher_direction_text(const HkpClient& client) { return cipher_direction_name(client.cipher); }

std::string format_hkp_bootstrap_proof(const HkpBootstrapProof& proof, const std::string& prefix) {
  // The order of this list is the order in the printed line.
  const std::array<std::pair<const char*, bool>, 8> flags = {
      {{"tcp_connected", proof.tcp_connected},
       {"get_info_attempted", proof.get_info_attempted},
       {"get_info_ok", proof.get_info_ok},
       {"m1_sent", proof.m1_sent},
       {"m2_received", proof.m2_received},
       {"m3_sent", proof.m3_sent},
       {"m4_received", proof.m4_received},
       {"control_cipher_installed", proof.control_cipher_installed}}};
  std::string out = prefix + ":";
  for (const auto& [key, value] : flags) out.append(" ").append(key).append("=").append(bool_text(value));
  out.append(" pin=").append(proof.pin);
  out.append(" m1_body_hex=").append(proof.m1_body_hex);
  out.append(" session_key_hash_only=").append(proof.session_key_hash_only);
  // Free text goes last, where spaces in it cannot be taken for the start of another field.
  if (!proof.last_error.empty()) out.append(" last_error=").append(proof.last_error);
  return out;
}
