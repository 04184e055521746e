#pragma once
#include <string>

// One active render endpoint listed for the window; its position in the list
// is the endpoint ordinal that the capture uses as its device index.
struct WasapiEndpointEntry {
  std::string endpoint_id;    // empty when the id could not be read
  std::string friendly_name;  // the endpoint id when there is no name
  bool is_default = false;
  bool is_active = true;      // only active endpoints are listed
};
