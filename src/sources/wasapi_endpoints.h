#pragma once
#include <cstdint>
#include <string>

// One render endpoint listed for the window.
struct WasapiEndpointEntry {
  int32_t index = 0;
  std::string id;
  std::string friendly_name;
  bool is_default = false;
};
