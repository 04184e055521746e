#pragma once
// The duration an MP4 file (.mp4, .m4a, .m4b, ...) declares in its movie
// header, read from a few box headers: the decoding library builds the whole
// packet index before it says anything, which for an audiobook of an hour
// takes longer than the start of its playback may. Stateless; any thread.
#include <cstdint>
#include <string>

struct Mp4MovieDuration {
  bool is_mp4 = false;        // the file begins with an "ftyp" box
  uint64_t duration_hns = 0;  // from the "mvhd" box; 0 when none was found or it says unknown
};

// Walks at most a few dozen top-level boxes (seeking over their bodies) to
// "moov", then the children in its first kilobytes to "mvhd".
[[nodiscard]] Mp4MovieDuration read_mp4_movie_duration(const std::string& path);
