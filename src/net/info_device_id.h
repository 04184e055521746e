#pragma once
// The receiver device id as GET /info gives it, in the record's colon form.
#include <string>
#include <string_view>

// Only the hex digits, upper-cased, as six pairs joined by ':' when there are
// exactly 12 of them; otherwise empty.
[[nodiscard]] std::string normalize_info_device_id(std::string_view text);
