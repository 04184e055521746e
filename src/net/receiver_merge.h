#pragma once
// Folds raw service records into one ReceiverRecord per physical receiver, in
// merge-key order, plus the small text rules the merge relies on (device id
// normalisation, RAOP ids, address lists and preferences). Pure functions on
// their arguments: no log, no lock, any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/receiver_records.h"

[[nodiscard]] std::vector<ReceiverRecord> merge_receiver_records(const std::vector<DiscoveredService>& services);

// first + each text of second that the result does not hold yet.
[[nodiscard]] std::vector<std::string> merge_address_lists(const std::vector<std::string>& first,
                                                           const std::vector<std::string>& second);
[[nodiscard]] ReceiverRecord receiver_from_service_addresses(const DiscoveredService& service);
// Twelve hex digits as "AA:BB:CC:DD:EE:FF"; anything else gives "".
[[nodiscard]] std::string normalize_device_id(std::string_view text);
[[nodiscard]] std::string normalize_info_device_id(std::string_view text);
// The instance name before its first "@"; "" without "@".
[[nodiscard]] std::string raop_id_from_instance(std::string_view instance);
[[nodiscard]] std::string raop_device_id_from_instance(std::string_view instance);

[[nodiscard]] std::optional<std::string> first_ipv4_address(const ReceiverRecord& receiver);
[[nodiscard]] std::optional<std::string> first_ipv6_address(const ReceiverRecord& receiver);
[[nodiscard]] std::optional<std::string> preferred_receiver_address(const ReceiverRecord& receiver);
