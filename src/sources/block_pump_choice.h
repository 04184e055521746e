#pragma once
// Whether an audio file plays through the bounded block pump (decoded ahead in
// bounded blocks) or is decoded whole first, and the numeric setting reader of
// the file pumps. Stateless; any thread.
#include <atomic>
#include <cstdint>
#include <string>

// The disable switch wins over the force switch; else is_block_pump_file.
// A playback worker asks once per Play, with its stop as `cancel`.
[[nodiscard]] bool use_media_foundation_block_pump(const std::string& path,
                                                   const std::atomic<bool>* cancel = nullptr);
// A compressed or container extension, a file of at least
// DUVURAV_WIP016E_LARGE_FILE_BYTES (512 MiB), or a non-empty audio file whose
// headers declare it longer than the whole-file decode holds
// (whole_file_decode_max_frames) or do not say how long it is; true on any
// file-system error. `cancel` (may be null) ends the reading of
// the headers (the answer then counts for nothing).
[[nodiscard]] bool is_block_pump_file(const std::string& path, const std::atomic<bool>* cancel = nullptr);
// Unset or empty: the default; else the leading base-10 number as strtoull
// reads it when it read at least one character; no range check.
[[nodiscard]] uint64_t env_u64_or_default(const char* name, uint64_t default_value);
