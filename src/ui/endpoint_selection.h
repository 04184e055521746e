#pragma once
// The output list for loopback capture: read from the sound server on request
// into g_state, and shown in the endpoint combo with the server's default
// output selected. GTK thread only.

// Replaces g_state's output list with the server's and logs the count and
// one line per output.
void refresh_wasapi_endpoints();
// Rebuilds the endpoint combo from g_state's list: "Default Windows Output",
// then one row per output; selects the default output's row (row 0 without one).
void refill_endpoint_combo();
