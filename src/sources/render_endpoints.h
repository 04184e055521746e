#pragma once
// The outputs a capture can follow, for the window's endpoint list. GUI thread.
#include <string>
#include <vector>

#include "sources/wasapi_endpoints.h"

// The server's outputs in its own order (the index is the endpoint ordinal),
// texts escaped. An empty list with `error` set when the sound server could not
// be asked; `error` is empty otherwise. Never waits longer than one server
// connection attempt and two queries.
[[nodiscard]] std::vector<WasapiEndpointEntry> enumerate_wasapi_render_endpoints(std::string& error);
