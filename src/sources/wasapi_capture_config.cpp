/*
 * Resets a capture configuration to the defaults its record declares.
 */
#include "sources/wasapi_capture_config.h"

void init_wasapi_capture_config(WasapiCaptureConfig& config) { config = WasapiCaptureConfig{}; }
