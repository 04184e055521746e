#pragma once
// Which receiver to use, which endpoint carries its RAOP control connection,
// and the M7 (Bonjour merge) and M8 (RAOP endpoint) proofs of that choice.
// Pure functions: no lock, no log; callers log the results.
#include <optional>
#include <string>
#include <vector>

#include "core/transport_chain_proof.h"
#include "net/endpoint.h"
#include "net/receiver_records.h"

// Typed address (exact match in addrs), then name keyword (case-insensitive), then the default.
[[nodiscard]] std::optional<ReceiverRecord> select_receiver(const std::vector<ReceiverRecord>& receivers,
                                                            const std::string& keyword,
                                                            const std::string& typed_address, bool prefer_ipv6);
// The first receiver of the list passing the strictest of four levels; nothing only for an empty list.
[[nodiscard]] std::optional<ReceiverRecord> pick_default_receiver(const std::vector<ReceiverRecord>& receivers,
                                                                  bool prefer_ipv6);
[[nodiscard]] std::optional<ReceiverRecord> pick_first_ipv4_receiver(const std::vector<ReceiverRecord>& receivers);
[[nodiscard]] std::optional<NetworkEndpoint> resolve_raop_endpoint(const ReceiverRecord& receiver, bool prefer_ipv6);
// A fresh proof with only M7, M8 and their texts set.
[[nodiscard]] TransportChainProof fill_bonjour_endpoint_proofs(const std::vector<ReceiverRecord>& receivers,
                                                               const ReceiverRecord& chosen, bool prefer_ipv6);
