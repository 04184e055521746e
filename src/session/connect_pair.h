#pragma once
// Connect and pair: the receiver's RAOP endpoint (IPv6 first when asked, one
// IPv4 retry), a fresh control client, a new receiver network epoch, GET /info
// and transient pair-setup. The caller holds g_state.control_session_mutex;
// lines go to the caller's text. Never throws.
#include <string>
#include <string_view>

#include "net/receiver_records.h"
#include "session/control_session.h"

// True when the session is paired and its control cipher installed.
[[nodiscard]] bool connect_with_pin(ControlSession& session, const ReceiverRecord& receiver,
                                    std::string_view pin_option, std::string& lines, bool prefer_ipv6);
// The identity of a receiver: its device id, else its RAOP device id, else its RAOP id.
[[nodiscard]] std::string receiver_identity_text(const ReceiverRecord& receiver);
