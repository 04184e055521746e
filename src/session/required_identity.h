#pragma once
// Who a connect must reach before it pairs: the device the person chose, by
// the identity its multicast DNS records or its GET /info gave. Plain values
// and pure decisions, any thread.
#include <string>

struct RequiredIdentity {
  // A receiver_identity_id; "" for none, where the address alone names the
  // receiver and whoever answers there is paired with.
  std::string id;
  // A multicast DNS answer names `id` at the endpoint connected to: heard by
  // this attempt's own look-up, or the record the person chose at Play. It
  // confirms a receiver whose GET /info gives no device id.
  bool heard_here = false;
};

enum class IdentityVerdict {
  Confirmed,      // pair
  AnotherDevice,  // GET /info names another device
  Unconfirmed,    // GET /info names none (or did not answer), and nothing heard names the receiver there
};

// What a connect's GET /info answer (`answered_id`, a receiver_identity_id,
// "" for none, a malformed one or no answer) says of `required`.
[[nodiscard]] IdentityVerdict judge_identity(const RequiredIdentity& required, const std::string& answered_id);

enum class IdentitySource { None, MulticastDns, GetInfo, Both };
struct SessionIdentity {
  std::string id;
  IdentitySource source = IdentitySource::None;
};
// The identity of the receiver the person chose, after the Play's first
// pairing: its multicast DNS id (`chosen_id`, "" for none) and the one its
// GET /info gave (`info_id`). GET /info's when it gives one, the multicast
// DNS id when it gives none; none from either keeps the address rule. Where
// both name a device and not the same one, that pairing never happened: the
// connect asked for the chosen id and was refused before pairing, so the
// chosen id stays the required one and the other is never taken.
[[nodiscard]] SessionIdentity identity_after_first_pairing(const std::string& chosen_id, const std::string& info_id);
[[nodiscard]] const char* identity_source_name(IdentitySource source);
