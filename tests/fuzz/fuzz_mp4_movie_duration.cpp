// The MP4 movie-header reader walks box headers of files that come from
// outside the program: any byte sequence must give an answer, never a crash,
// a read outside what was read, or a walk that does not end.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sources/mp4_movie_duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/duv_fuzz_mp4_" + std::to_string(getpid()) + ".m4a";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  const Mp4MovieDuration movie = read_mp4_movie_duration(path);
  if (!movie.is_mp4 && movie.duration_known) std::abort();
  if (!movie.duration_known && movie.duration_hns != 0) std::abort();
  return 0;
}
