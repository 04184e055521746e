#pragma once
// Raw service instances as discovery found them, and one record per physical
// receiver after the merge. Plain values, no locks.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct DiscoveredService {
  std::string service_type;   // "_raop._tcp.local."
  std::string instance;       // "<name>._raop._tcp.local."
  std::string host;           // SRV target, or the address itself for a scan hit
  std::string display_name;
  uint16_t port = 0;          // producers put 7000 where a service gives none
  std::vector<std::string> addrs;
  std::map<std::string, std::string> txt;
};

struct ReceiverRecord {
  std::string name;
  std::string model;
  std::string device_id;        // "AA:BB:CC:DD:EE:FF"
  std::string raop_id;          // RAOP instance before "@"; "QOSCAN"/"MANUAL" for pseudo records
  std::string raop_device_id;
  std::string features;
  std::string srcvers;
  std::string raop_am;
  std::string raop_ft;
  std::string raop_vs;
  std::string raop_transport;   // the merge sets "UDP" when the receiver gives none
  std::vector<std::string> raw_services;  // "<service type>:<port>"
  std::string airplay_instance;
  std::string raop_instance;
  std::string companion_instance;
  std::string host;
  uint16_t airplay_port = 7000;
  uint16_t raop_port = 7000;
  uint16_t companion_port = 0;
  std::vector<std::string> addrs;
  std::map<std::string, std::string> txt;
};

[[nodiscard]] std::string format_receiver_record(const ReceiverRecord& record);
[[nodiscard]] bool is_pseudo_receiver(const ReceiverRecord& record);
// A device id that names one receiver, as "AA:BB:CC:DD:EE:FF" (twelve hex
// digits, any separators, any case); "" for a placeholder: empty, the scan's
// "QOSCAN", a typed address's "MANUAL", or any text that is not twelve hex
// digits or is all zeros or the broadcast address (all F).
[[nodiscard]] std::string receiver_identity_id(std::string_view id);
// True when the record carries `identity` (a receiver_identity_id) as its
// device id, RAOP device id or RAOP id.
[[nodiscard]] bool record_has_identity(const ReceiverRecord& record, const std::string& identity);
// True when the two records share a device identity (device id, RAOP device
// id or RAOP id, any with any); placeholders never make two records the same.
[[nodiscard]] bool is_same_receiver(const ReceiverRecord& reference, const ReceiverRecord& candidate);
[[nodiscard]] std::string receiver_device_id(const ReceiverRecord& record);
