#pragma once
// Where an audio file's playback stands, shared by the file source that
// advances it and the playback worker that resumes the file in a rebuilt
// session. Written by the source's thread, read by the worker's; atomics.
#include <atomic>
#include <cstdint>

struct FileResumePosition {
  // The frame a resumed session starts from: the end of what the source has
  // handed on. The block pump counts it on across a looping file's passes.
  std::atomic<uint64_t> frame{0};
  // The file's length in frames once the source has learnt it (the whole-file
  // route at once, the block pump at its first wrap); 0 until then.
  std::atomic<uint64_t> file_frames{0};
};
