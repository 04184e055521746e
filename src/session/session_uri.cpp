#include "session/session_uri.h"

std::string endpoint_socket_host(const NetworkEndpoint& endpoint) {
  if (endpoint.family == kFamilyIpv6 && endpoint.scope_id != 0) {
    return endpoint.address + "%" + std::to_string(endpoint.scope_id);
  }
  return endpoint.address;
}

std::string setup_request_uri(const NetworkEndpoint& endpoint, const std::string& session_uuid) {
  std::string authority = endpoint.host;
  if (authority.empty()) {
    authority = endpoint_socket_host(endpoint);
    if (endpoint.family == kFamilyIpv6) authority = "[" + authority + "]";
  }
  return "rtsp://" + authority + "/" + session_uuid;
}

std::string live_session_uri(const std::optional<NetworkEndpoint>& endpoint, const std::string& session_uuid) {
  std::string host = "*";
  if (endpoint) {
    host = endpoint->host.empty() ? endpoint->address : endpoint->host;
    const bool bare_ipv6 = endpoint->family == kFamilyIpv6 && host.find(':') != std::string::npos &&
                           host.find('[') == std::string::npos;
    if (bare_ipv6) host = "[" + host + "]";
  }
  return "rtsp://" + host + "/" + session_uuid;
}

RtspHeaderList session_fallback_header(const HkpClient& client) {
  if (!client.session_id.empty()) return {};
  return {{"Session", "1"}};
}
