#pragma once
// The receiver address forms the control session writes: the socket host
// (address with the IPv6 scope), the SETUP request URI and the session URI of
// the live requests (/feedback, FLUSH, SET_PARAMETER). Pure functions.
#include <optional>
#include <string>

#include "control/hkp_client.h"
#include "control/rtsp_message.h"
#include "net/endpoint.h"

// The address, followed for a scoped IPv6 endpoint by "%" and the scope id.
[[nodiscard]] std::string endpoint_socket_host(const NetworkEndpoint& endpoint);
// "rtsp://" + authority + "/" + uuid, the authority being the endpoint's host
// name when it has one, else the socket host (bracketed for IPv6). No port.
[[nodiscard]] std::string setup_request_uri(const NetworkEndpoint& endpoint, const std::string& session_uuid);
// "rtsp://" + host + "/" + uuid: host "*" without an endpoint, else its host
// name or its address, an IPv6 text with ':' and no '[' bracketed.
[[nodiscard]] std::string live_session_uri(const std::optional<NetworkEndpoint>& endpoint,
                                           const std::string& session_uuid);
// The "Session: 1" header when the client holds no RTSP session id, else none.
[[nodiscard]] RtspHeaderList session_fallback_header(const HkpClient& client);
