#pragma once
// The worker's own session threads (stop-watch and pump) and the scoped owner
// of all four session threads. The owner joins every thread it started on
// every way out, an exception included, before the records they reference
// (which the worker declares before the owner) are destroyed.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "alac/type103_plan.h"
#include "core/stop_flag.h"
#include "pipeline/source_reservoir.h"
#include "pipeline/stream_handle.h"

struct FileDecodeAhead;

struct StopWatchContext {
  StopFlag& session_stop;
  std::atomic<bool>& watch_stop;
};

struct PumpThreadContext {
  bool type103 = false;
  const std::string& audio_file_path;
  StreamHandle& stream;
  SourceReservoir& reservoir;
  const Type103BufferedPlan& plan;
  StopFlag& session_stop;
  std::atomic<uint64_t>& file_resume_frame;
  uint64_t bridge_egress_frames = 352;
  uint64_t effective_prebuffer_frames = 0;
  FileDecodeAhead* file_decode_ahead = nullptr;  // the first session's decode, when started ahead
};

// Turns the process-wide stop request into the session's stop; 20 ms polls.
void stop_watch_thread(StopWatchContext context);
// Feeds the stream from the reservoir (type 96) or straight from the file
// (type 103) until it drains or session_stop; an exception becomes a
// process-wide stop request.
void pump_thread_main(PumpThreadContext context);

// One thread with the flag that ends it.
struct OwnedSessionThread {
  std::thread thread;
  std::atomic<bool>* stop_flag = nullptr;
  // Sets its own flag (when it has one) and joins; nothing when not started.
  void stop_and_join();
};

struct SessionThreadSet {
  explicit SessionThreadSet(StopFlag& stop) : session_stop(stop) {}
  SessionThreadSet(const SessionThreadSet&) = delete;
  SessionThreadSet& operator=(const SessionThreadSet&) = delete;
  // The fixed order: pump, health monitor, stop-watch, heartbeat.
  ~SessionThreadSet();

  StopFlag& session_stop;
  OwnedSessionThread pump;
  OwnedSessionThread monitor;
  OwnedSessionThread watch;
  OwnedSessionThread heartbeat;
};
