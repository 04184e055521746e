#pragma once
// The one check every way of playing a file makes before any decoder, child
// process or reader touches it: only a regular file of non-zero size is played.
// A named pipe, a device, a directory or a socket would block an open or a read
// for as long as nothing writes, so they are refused up front. Stateless; any thread.
#include <string>

inline constexpr const char* kNotARegularFileReason = "path is not a regular file";

// True when the path names a regular file of non-zero size; else false with the
// reason in plain words ("file does not exist", "path is not a regular file",
// "empty audio file" or the system's own error text).
[[nodiscard]] bool validate_audio_file_path(const std::string& path, std::string& reason);
