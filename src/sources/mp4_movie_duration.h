#pragma once
// The duration an MP4 file (.mp4, .m4a, .m4b, ...) declares in its movie
// header, read from a few box headers: the decoding library builds the whole
// packet index before it says anything, which for an audiobook of an hour
// takes longer than the start of its playback may. Stateless; any thread.
#include <atomic>
#include <cstdint>
#include <string>

struct Mp4MovieDuration {
  bool is_mp4 = false;        // the file begins with an "ftyp" box
  // The "mvhd" box was found and gives a duration: not when the walk ended
  // without it, or when it says the duration is unknown or 0 (a fragmented
  // file's, whatever its fragments hold), or when the movie box announces
  // fragments ("mvex"): then it times only the samples the movie box holds.
  bool duration_known = false;
  uint64_t duration_hns = 0;  // when known
};

// Walks the top-level boxes (seeking over their bodies) to "moov", then its
// children to "mvhd": each walk as far as the bytes that hold it, and at most
// 65536 boxes, which no real file comes near. `cancel` (may be null) ends the
// walk at the next box: a crafted file of 131072 boxes on a cold disk takes
// seconds to walk. The duration is then unknown.
[[nodiscard]] Mp4MovieDuration read_mp4_movie_duration(const std::string& path,
                                                       const std::atomic<bool>* cancel = nullptr);
