#pragma once
// Connect and pair: the receiver's RAOP endpoint (IPv6 first when asked, one
// IPv4 retry), a fresh control client, a new receiver network epoch, GET /info
// and transient pair-setup. The caller holds g_state.control_session_mutex;
// lines go to the caller's text. Never throws.
#include <string>
#include <string_view>
#include <vector>

#include "net/receiver_records.h"
#include "session/control_session.h"
#include "session/required_identity.h"

// True when the session is paired and its control cipher installed. With a
// required identity, only a receiver that judge_identity confirms by its GET
// /info answer is paired with: another device closes the connection before
// pairing as OtherDevice (IdsDisagree where multicast DNS heard the one asked
// for at that endpoint); an answer that names none where nothing heard names
// the receiver, as Unconfirmed (NoAnswer when GET /info was not answered).
// The id it gave is kept in session.last_answered_identity, and the
// requirement in session.required_identity, for every later connect of the
// session and its SETUP1 check.
[[nodiscard]] bool connect_with_pin(ControlSession& session, const ReceiverRecord& receiver,
                                    std::string_view pin_option, std::string& lines, bool prefer_ipv6,
                                    const RequiredIdentity& required = {});
// The device id a GET /info body gives, as receiver_identity_id; "" for none.
[[nodiscard]] std::string info_identity(const std::vector<uint8_t>& info_body);
// The identity of a receiver: its device id, else its RAOP device id, else its RAOP id.
[[nodiscard]] std::string receiver_identity_text(const ReceiverRecord& receiver);
