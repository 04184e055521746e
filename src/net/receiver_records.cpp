/*
 * Renders merged receiver records as text and decides whether two of them mean the same device.
 * Identity checks go through receiver_identity_id, which brings ids to one spelling and turns
 * placeholders into an empty string that matches nothing.
 */
#include "net/receiver_records.h"

#include <cctype>

namespace {

std::string join_comma(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

}  // namespace

// The leading fields are printed even when empty; those from features onward appear only when they
// hold something.
std::string format_receiver_record(const ReceiverRecord& r) {
  std::string out = r.name + " model=" + r.model + " device_id=" + r.device_id + " raop_id=" + r.raop_id +
                    " raop_device_id=" + r.raop_device_id + " host=" + r.host +
                    " airplay_port=" + std::to_string(r.airplay_port) + " raop_port=" + std::to_string(r.raop_port);
  if (!r.features.empty()) out += " features=" + r.features;
  if (!r.srcvers.empty()) out += " srcvers=" + r.srcvers;
  if (!r.raop_transport.empty()) out += " raop_transport=" + r.raop_transport;
  if (!r.addrs.empty()) out += " addrs=" + join_comma(r.addrs);
  if (!r.raw_services.empty()) out += " raw_services=" + join_comma(r.raw_services);
  return out;
}

// Checks the id as well as the instance, so a record carrying only one of the two is still
// recognised.
bool is_pseudo_receiver(const ReceiverRecord& r) {
  return r.raop_instance.starts_with("QOSCAN@") || r.raop_instance.starts_with("MANUAL@") || r.raop_id == "QOSCAN" ||
         r.raop_id == "MANUAL";
}

// Stricter than a plain hex filter: only ':' and '-' are skipped, and any other character or a
// thirteenth digit rejects the whole text. "aa-bb-cc-dd-ee-01" gives "AA:BB:CC:DD:EE:01".
std::string receiver_identity_id(std::string_view id) {
  std::string digits;
  for (const char c : id) {
    if (c == ':' || c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c)) || digits.size() == 12) return {};
    digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // All zeros and the broadcast address are placeholders no device owns.
  if (digits.size() != 12 || digits == "000000000000" || digits == "FFFFFFFFFFFF") return {};
  std::string normalized;
  for (size_t i = 0; i < 12; i += 2) normalized += (i == 0 ? "" : ":") + digits.substr(i, 2);
  return normalized;
}

bool record_has_identity(const ReceiverRecord& record, const std::string& identity) {
  // Placeholder ids normalise to "" as well, so without this test two records lacking an id would
  // match.
  if (identity.empty()) return false;
  for (const std::string* id : {&record.device_id, &record.raop_device_id, &record.raop_id}) {
    if (receiver_identity_id(*id) == identity) return true;
  }
  return false;
}

bool is_same_receiver(const ReceiverRecord& reference, const ReceiverRecord& candidate) {
  for (const std::string* id : {&reference.device_id, &reference.raop_device_id, &reference.raop_id}) {
    if (record_has_identity(candidate, receiver_identity_id(*id))) return true;
  }
  return false;
}

// Returns the id as stored; pass it through receiver_identity_id before comparing it.
std::string receiver_device_id(const ReceiverRecord& r) {
  if (!r.device_id.empty()) return r.device_id;
  return r.raop_device_id;
}
