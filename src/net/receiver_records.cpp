#include "net/receiver_records.h"

namespace {

std::string join_comma(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

bool both_set_and_equal(const std::string& a, const std::string& b) { return !a.empty() && !b.empty() && a == b; }

}  // namespace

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

bool is_pseudo_receiver(const ReceiverRecord& r) {
  return r.raop_instance.starts_with("QOSCAN@") || r.raop_instance.starts_with("MANUAL@") || r.raop_id == "QOSCAN" ||
         r.raop_id == "MANUAL";
}

bool is_same_receiver(const ReceiverRecord& reference, const ReceiverRecord& candidate) {
  if (both_set_and_equal(reference.device_id, candidate.device_id)) return true;
  if (both_set_and_equal(reference.raop_device_id, candidate.raop_device_id)) return true;
  if (!reference.raop_id.empty() && !candidate.raop_id.empty()) return reference.raop_id == candidate.raop_id;
  return false;
}

std::string receiver_device_id(const ReceiverRecord& r) {
  if (!r.device_id.empty()) return r.device_id;
  return r.raop_device_id;
}
