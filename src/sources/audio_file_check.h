#pragma once
// The one check every way of playing a file makes before any decoder, child
// process or reader touches it, and the start check of a file session: only a
// regular file of non-zero size that this process may open is played. A named
// pipe, a device, a directory or a socket would block an open or a read for as
// long as nothing writes, so they are refused up front. Stateless; any thread.
#include <string>

inline constexpr const char* kNotARegularFileReason = "path is not a regular file";

// True when the path names a regular file of non-zero size that opens for
// reading; else false with the reason: "file does not exist", "path is not a
// regular file", "empty audio file", or the system's own text of the error
// that stopped the check ("Permission denied", "Not a directory", ...).
[[nodiscard]] bool validate_audio_file_path(const std::string& path, std::string& reason);
