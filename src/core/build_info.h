#pragma once
// Identity texts of this build; fixed at build time.
#include <string>

[[nodiscard]] const char* build_id_text();
[[nodiscard]] const char* fix_id_text();
[[nodiscard]] const char* telemetry_file_name();
[[nodiscard]] std::string compiler_tag();
// One line, no line end: the first line of every crash-log entry.
[[nodiscard]] const std::string& build_banner();
