#pragma once
#include <string>

// One output listed for the window; its position in the list is the endpoint
// ordinal. The capture gets the ordinal and the id together and binds by the
// id first, so an output list that changed between listing and Play cannot
// swap the capture onto another output.
struct WasapiEndpointEntry {
  std::string endpoint_id;    // the sink's name, control bytes escaped
  std::string friendly_name;  // its description (escaped), or the id when it has none
  bool is_default = false;
  bool is_active = true;  // only active outputs are listed
};
