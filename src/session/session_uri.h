#pragma once
// The receiver address forms the control session writes: the socket host
// (address with the IPv6 scope) and the one URI of a session's requests. Pure
// functions.
#include <optional>
#include <string>

#include "control/hkp_client.h"
#include "control/rtsp_message.h"
#include "net/endpoint.h"

// The address, followed for a scoped IPv6 endpoint by "%" and the scope id.
[[nodiscard]] std::string endpoint_socket_host(const NetworkEndpoint& endpoint);
// The URI of every request of a session (SETUP1, SETUP2, RECORD, /feedback,
// FLUSH, SET_PARAMETER): "rtsp://" + authority + "/" + uuid. The authority is
// "*" without an endpoint, the endpoint's host name when it has one, else the
// socket host; an IPv6 address, typed or not, is always the socket host in
// brackets, its zone included. No port.
[[nodiscard]] std::string session_request_uri(const std::optional<NetworkEndpoint>& endpoint,
                                              const std::string& session_uuid);
// The "Session: 1" header when the client holds no RTSP session id, else none.
[[nodiscard]] RtspHeaderList session_fallback_header(const HkpClient& client);
