#pragma once
// The host's IPv4 neighbour table as text: one row per neighbour, addresses as
// white-space-separated dotted tokens (read from the kernel; no program is run).
// Any thread; empty text when the table cannot be read.
#include <string>

[[nodiscard]] std::string read_neighbour_table_text();
