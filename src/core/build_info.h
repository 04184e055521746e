#pragma once
// Identity texts of this build; fixed at build time.
#include <string>
#include <string_view>

[[nodiscard]] const char* build_id_text();
[[nodiscard]] const char* fix_id_text();
[[nodiscard]] const char* telemetry_file_name();
[[nodiscard]] std::string compiler_tag();
// "build_package=<fix id> fix_id=<fix id> strict_path_guard=duVUrav": the build
// fields that open the session reports.
[[nodiscard]] std::string build_fields();
// One line, no line end: the first line of every crash-log entry. A constant in
// static storage, so a fault handler may write it without allocating.
[[nodiscard]] std::string_view build_banner();
