#include "session/session_uri.h"

std::string endpoint_socket_host(const NetworkEndpoint& endpoint) {
  if (endpoint.family == kFamilyIpv6 && endpoint.scope_id != 0) {
    return endpoint.address + "%" + std::to_string(endpoint.scope_id);
  }
  return endpoint.address;
}

std::string session_request_uri(const std::optional<NetworkEndpoint>& endpoint, const std::string& session_uuid) {
  if (!endpoint) return "rtsp://*/" + session_uuid;
  // A host text with ':' is an address as typed (bare, bracketed or zoned):
  // the endpoint's own numeric form stands in for it.
  const bool host_name = !endpoint->host.empty() && endpoint->host.find(':') == std::string::npos;
  std::string authority = host_name ? endpoint->host : endpoint_socket_host(*endpoint);
  if (!host_name && endpoint->family == kFamilyIpv6) authority = "[" + authority + "]";
  return "rtsp://" + authority + "/" + session_uuid;
}

RtspHeaderList session_fallback_header(const HkpClient& client) {
  if (!client.session_id.empty()) return {};
  return {{"Session", "1"}};
}
