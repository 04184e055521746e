#pragma once
// Raw service instances as discovery found them, and one record per physical
// receiver after the merge. Plain values, no locks.
#include <cstdint>
#include <map>
#include <string>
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
[[nodiscard]] bool is_same_receiver(const ReceiverRecord& reference, const ReceiverRecord& candidate);
[[nodiscard]] std::string receiver_device_id(const ReceiverRecord& record);
