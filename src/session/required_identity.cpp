/*
 * Compares device ids around pairing: first whether the receiver that answered may be paired with,
 * then which id later connects must ask for.
 */
#include "session/required_identity.h"

IdentityVerdict judge_identity(const RequiredIdentity& required, const std::string& answered_id) {
  if (required.id.empty()) return IdentityVerdict::Confirmed;
  // An answered id decides alone; heard_here cannot outweigh a mismatch.
  if (!answered_id.empty()) return answered_id == required.id ? IdentityVerdict::Confirmed : IdentityVerdict::AnotherDevice;
  return required.heard_here ? IdentityVerdict::Confirmed : IdentityVerdict::Unconfirmed;
}

SessionIdentity identity_after_first_pairing(const std::string& chosen_id, const std::string& info_id) {
  if (chosen_id.empty()) return info_id.empty() ? SessionIdentity{} : SessionIdentity{info_id, IdentitySource::GetInfo};
  // With "A" chosen, an empty answer or "B" both keep "A" as MulticastDns; only "A" gives Both.
  return {chosen_id, info_id == chosen_id ? IdentitySource::Both : IdentitySource::MulticastDns};
}

const char* identity_source_name(IdentitySource source) {
  switch (source) {
    case IdentitySource::MulticastDns: return "multicast_dns";
    case IdentitySource::GetInfo: return "get_info";
    case IdentitySource::Both: return "multicast_dns_and_get_info";
    case IdentitySource::None: break;
  }
  return "none";
}
