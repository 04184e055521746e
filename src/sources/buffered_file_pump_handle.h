#pragma once
// The buffered file pump bound to a stream handle: what a buffered (type 103)
// session runs on its pump thread.
#include <atomic>
#include <cstdint>
#include <string>

#include "alac/type103_plan.h"

struct FileDecodeAhead;
struct SourceReservoir;
struct StreamHandle;

// Decodes the file whole (or takes the decode started ahead, which may be
// null) and pumps it into the handle; when it ends before the file's end, the
// decoded file is handed back into `ahead` for a rebuilt session.
void run_direct_buffered_file_pump(const std::string& path, StreamHandle& handle, SourceReservoir& reservoir,
                                   const Type103BufferedPlan& plan, const std::atomic<bool>& stop, uint64_t start_frame,
                                   std::atomic<uint64_t>* resume_position, FileDecodeAhead* ahead);
