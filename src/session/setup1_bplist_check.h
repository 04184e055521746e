#pragma once
// A reading of the SETUP1 property list's layout for the byte-order diagnostic
// line: the trailer, the offset table and where the timing port sits.
#include <cstdint>
#include <string>
#include <vector>

// A reading of the SETUP1 property list's layout for the diagnostic line.
[[nodiscard]] std::string check_setup1_bplist(const std::vector<uint8_t>& body, uint16_t timing_port);
