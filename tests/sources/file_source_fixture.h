#pragma once
// What a file source runs with in a test: a working directory of its own for
// the files and the log, a fresh reservoir, the live parameters at the push
// and prebuffer sizes the test names, the stop flag and the resume position.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "pipeline/playback_control.h"
#include "pipeline/source_reservoir.h"
#include "sources/file_resume_position.h"
#include "support/runtime_log_capture.h"

class FileSourceFixture : public testing::Test {
 protected:
  FileSourceFixture(uint32_t push_frames, uint32_t prebuffer_frames) : control_{1.0f, push_frames, prebuffer_frames} {
    init_source_reservoir(reservoir_);
  }
  duv_test::ScopedTempCwd dir_;
  duv_test::RuntimeLogCapture log_;
  SourceReservoir reservoir_;
  PlaybackControl control_;
  std::atomic<bool> stop_{false};
  FileResumePosition position_;
};
