/*
 * Groups discovered services by a key taken from host, address, device id or name, and folds each
 * group into one record. merge_receiver_records drives it: it classifies a service, wraps it in a
 * ServiceView, picks the key, lets merge_service_into update the record under that key, and fills
 * gaps with finish_receiver once the whole list is read. Input order matters, because a later
 * service may overwrite a field or only fill an empty one, depending on its kind and on whether it
 * is a pseudo service. The address helpers at the end serve the key choice as well as outside
 * callers.
 */
#include "net/receiver_merge.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "core/text.h"
#include "net/endpoint.h"
#include "net/mdns_codec.h"

namespace {

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Keeps a missing key (nullopt) apart from a key with an empty value, since set_if_present and
// take_raop_txt skip only the missing one.
std::optional<std::string> txt_value(const DiscoveredService& s, const char* key) {
  const auto found = s.txt.find(key);
  if (found == s.txt.end()) return std::nullopt;
  return found->second;
}

// Pseudo services are scan hits and typed addresses, not announcements; the merge lets them add to
// a record but limits what they may replace.
bool is_pseudo_service(const DiscoveredService& s) {
  return s.instance.starts_with("QOSCAN@") || s.instance.starts_with("MANUAL@");
}

std::string default_service_type(const std::string& kind) {
  if (kind == "airplay") return "_airplay._tcp.local.";
  if (kind == "raop") return "_raop._tcp.local.";
  return "_companion-link._tcp.local.";
}

std::string service_name_source(const DiscoveredService& s) {
  return service_display_name(s.instance.empty() ? s.display_name : s.instance);
}

// Holds a reference, not a copy, so a view must not outlive the service it was built from; the
// merge loop builds a new one per element.
struct ServiceView {
  const DiscoveredService& service;
  std::string kind;
  bool pseudo = false;
  std::string device_id;
  std::string raop_device_id;
};

std::string merge_key(const ServiceView& v) {
  std::string host = v.service.host;
  while (!host.empty() && host.back() == '.') host.pop_back();
  host = to_lower_copy(host);
  if (!host.empty()) return (is_ipv4_literal(host) ? "ip:" : "host:") + host;
  const auto address = preferred_receiver_address(receiver_from_service_addresses(v.service));
  if (address.has_value()) return "ip:" + *address;
  if (!v.device_id.empty()) return "id:" + to_lower_copy(v.device_id);
  if (!v.raop_device_id.empty()) return "id:" + to_lower_copy(v.raop_device_id);
  return "name:" + service_name_source(v.service);
}

// A pseudo service joins the last device (in key order) that holds one of its addresses.
std::string join_by_address(const std::map<std::string, ReceiverRecord>& devices, const ServiceView& v,
                            std::string key) {
  for (const auto& [device_key, device] : devices) {
    for (const std::string& address : v.service.addrs) {
      if (std::find(device.addrs.begin(), device.addrs.end(), address) != device.addrs.end()) {
        key = device_key;
        break;
      }
    }
  }
  // Without a shared address the key passed in comes back unchanged, so the service is filed under
  // its own key.
  return key;
}

void set_if_present(std::string& field, const std::optional<std::string>& value) {
  if (value.has_value()) field = *value;
}

void apply_airplay(ReceiverRecord& d, const ServiceView& v) {
  const DiscoveredService& s = v.service;
  d.airplay_instance = s.instance;
  if (s.port != 0) d.airplay_port = s.port;
  // The AirPlay port stands in for the RAOP port only until a RAOP service has set raop_instance;
  // a RAOP service arriving later replaces it with its own nonzero port.
  if (s.port != 0 && d.raop_instance.empty()) d.raop_port = s.port;
  if (!v.device_id.empty()) d.device_id = v.device_id;
  set_if_present(d.model, txt_value(s, "model"));
  set_if_present(d.features, txt_value(s, "features"));
  set_if_present(d.srcvers, txt_value(s, "srcvers"));
}

// The RAOP field takes each new value, but the general field is only filled when empty.
// apply_airplay overwrites the general fields, so a nonempty AirPlay value wins whichever of the
// two services comes first.
void take_raop_txt(std::string& raop_field, std::string& general_field, const std::optional<std::string>& value) {
  if (!value.has_value()) return;
  raop_field = *value;
  if (general_field.empty()) general_field = *value;
}

void apply_raop(ReceiverRecord& d, const ServiceView& v) {
  const DiscoveredService& s = v.service;
  // A pseudo service may name the instance only while there is none, whereas a real one replaces
  // it, so a "QOSCAN" id gives way to the real RAOP id. Instance and id change together because
  // the id is cut from the instance.
  if (!v.pseudo || d.raop_instance.empty()) {
    d.raop_instance = s.instance;
    d.raop_id = raop_id_from_instance(s.instance);
  }
  if (s.port != 0) d.raop_port = s.port;
  if (!v.raop_device_id.empty()) {
    d.raop_device_id = v.raop_device_id;
    if (d.device_id.empty()) d.device_id = v.raop_device_id;
  }
  take_raop_txt(d.raop_am, d.model, txt_value(s, "am"));
  take_raop_txt(d.raop_ft, d.features, txt_value(s, "ft"));
  take_raop_txt(d.raop_vs, d.srcvers, txt_value(s, "vs"));
  set_if_present(d.raop_transport, txt_value(s, "tp"));
}

void apply_companion(ReceiverRecord& d, const ServiceView& v) {
  d.companion_instance = v.service.instance;
  if (v.service.port != 0) d.companion_port = v.service.port;
  const auto model = txt_value(v.service, "rpMd");
  // The companion model is a fallback and never displaces one already found.
  if (d.model.empty() && model.has_value()) d.model = *model;
}

// Applies what all kinds share (name, host, addresses, TXT, raw service text), then the fields of
// the service's own kind. The first service with a nonempty name names the receiver.
void merge_service_into(ReceiverRecord& d, const ServiceView& v) {
  const DiscoveredService& s = v.service;
  if (d.name.empty()) d.name = service_name_source(s);
  // Real AirPlay and RAOP services replace the host; a companion or pseudo service only fills an
  // empty one.
  const bool names_host = !v.pseudo && (v.kind == "airplay" || v.kind == "raop");
  if (d.host.empty() || names_host) d.host = s.host;
  d.addrs = merge_address_lists(d.addrs, s.addrs);
  for (const auto& [key, value] : s.txt) {
    // Real services overwrite TXT keys, so the latest value stays; pseudo services add only keys
    // the record lacks.
    if (!v.pseudo || d.txt.find(key) == d.txt.end()) d.txt[key] = value;
  }
  const std::string raw = (s.service_type.empty() ? default_service_type(v.kind) : s.service_type) + ":" +
                          std::to_string(s.port);
  if (std::find(d.raw_services.begin(), d.raw_services.end(), raw) == d.raw_services.end()) d.raw_services.push_back(raw);
  // RAOP is the one kind where a pseudo service gets past the shared fields; apply_raop checks the
  // pseudo flag itself.
  if (v.kind == "raop") {
    apply_raop(d, v);
  } else if (!v.pseudo && v.kind == "airplay") {
    apply_airplay(d, v);
  } else if (!v.pseudo && v.kind == "companion") {
    apply_companion(d, v);
  }
  // Last resort for the model: whatever the service's kind, the first of these keys that is
  // present is used.
  if (d.model.empty()) {
    for (const char* key : {"am", "model", "rpMd"}) {
      const auto value = txt_value(s, key);
      if (value.has_value()) {
        d.model = *value;
        break;
      }
    }
  }
}

void finish_receiver(ReceiverRecord& d) {
  if (d.device_id.empty()) d.device_id = d.raop_device_id;
  if (d.model.empty()) d.model = d.raop_am;
  if (d.features.empty()) d.features = d.raop_ft;
  if (d.srcvers.empty()) d.srcvers = d.raop_vs;
  // "tp" may have reached the shared TXT map from a service that is not RAOP, so the map is
  // searched before "UDP" is assumed.
  if (d.raop_transport.empty()) {
    const auto tp = d.txt.find("tp");
    d.raop_transport = tp != d.txt.end() ? tp->second : "UDP";
  }
  if (d.raop_port == 0) d.raop_port = 7000;
  if (d.airplay_port == 0) d.airplay_port = d.raop_port;
}

}  // namespace

std::vector<ReceiverRecord> merge_receiver_records(const std::vector<DiscoveredService>& services) {
  std::map<std::string, ReceiverRecord> devices;
  for (const DiscoveredService& service : services) {
    // With no service type, the kind is read from the instance, whose full name also contains the
    // type.
    const std::string kind = service_kind(service.service_type.empty() ? service.instance : service.service_type);
    if (kind == "other") continue;
    const auto device_id = txt_value(service, "deviceid");
    const ServiceView v{service, kind, is_pseudo_service(service),
                        device_id.has_value() ? normalize_device_id(*device_id) : "",
                        kind == "raop" ? raop_device_id_from_instance(service.instance) : ""};
    std::string key = merge_key(v);
    // Only devices already in the map can be joined, so a pseudo service finds just those that
    // came before it in the list.
    if (v.pseudo && !devices.empty()) key = join_by_address(devices, v, key);
    merge_service_into(devices[key], v);
  }
  std::vector<ReceiverRecord> result;
  // The gaps are filled only after the last service, because a default set earlier would look like
  // a found value to the "only when empty" checks.
  for (auto& [key, device] : devices) {
    finish_receiver(device);
    result.push_back(device);
  }
  return result;
}

std::vector<std::string> merge_address_lists(const std::vector<std::string>& first,
                                             const std::vector<std::string>& second) {
  std::vector<std::string> result = first;
  for (const std::string& address : second) {
    if (std::find(result.begin(), result.end(), address) == result.end()) result.push_back(address);
  }
  return result;
}

ReceiverRecord receiver_from_service_addresses(const DiscoveredService& service) {
  ReceiverRecord record;
  record.addrs = service.addrs;
  return record;
}

// Drops every character that is not a hex digit before counting, so "a1-b2-c3-d4-e5-f6" and
// "a1b2c3d4e5f6" both give "A1:B2:C3:D4:E5:F6".
std::string normalize_device_id(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (is_hex_digit(c)) digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (digits.size() != 12) return {};
  std::string id;
  for (size_t i = 0; i < 12; i += 2) id += (i == 0 ? "" : ":") + digits.substr(i, 2);
  return id;
}

std::string normalize_info_device_id(std::string_view text) { return normalize_device_id(text); }

std::string raop_id_from_instance(std::string_view instance) {
  const size_t at = instance.find('@');
  if (instance.empty() || at == std::string_view::npos) return {};
  return std::string(instance.substr(0, at));
}

std::string raop_device_id_from_instance(std::string_view instance) {
  const std::string id = raop_id_from_instance(instance);
  if (id == "QOSCAN" || id == "MANUAL") return {};
  // The length and digit checks come first because normalize_device_id skips foreign characters:
  // "AA-BBCCDDEEFF" would pass there but is refused here, so an ordinary name is not taken for an
  // id.
  if (id.size() != 12 || !std::all_of(id.begin(), id.end(), is_hex_digit)) return {};
  return normalize_device_id(id);
}

// Two passes: a usable address anywhere in the list beats an earlier one that is merely valid IPv4
// text.
std::optional<std::string> first_ipv4_address(const ReceiverRecord& r) {
  for (const auto& address : r.addrs) {
    if (is_usable_ipv4(address)) return address;
  }
  for (const auto& address : r.addrs) {
    if (is_ipv4_literal(address)) return address;
  }
  return std::nullopt;
}

std::optional<std::string> first_ipv6_address(const ReceiverRecord& r) {
  for (const auto& address : r.addrs) {
    if (is_ipv6_literal(address) && !is_ipv6_link_local(address)) return address;
  }
  for (const auto& address : r.addrs) {
    // A link-local address means nothing without its interface, so it counts only with a nonzero
    // scope id, and only after all other IPv6 addresses.
    if (is_ipv6_link_local(address) && parse_ipv6_scope_id(address) != 0) return address;
  }
  return std::nullopt;
}

std::optional<std::string> preferred_receiver_address(const ReceiverRecord& r) {
  if (auto v4 = first_ipv4_address(r)) return v4;
  if (auto v6 = first_ipv6_address(r)) return v6;
  // Reached when no address passed the tests above, for example a lone link-local address without
  // a zone; the first text is then returned as it stands.
  if (!r.addrs.empty()) return r.addrs.front();
  return std::nullopt;
}
