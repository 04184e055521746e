/*
 * Converts between dBFS, the grid and linear gain.
 */
#include "ui/volume_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

double round_dbfs(double dbfs) {
  const double clamped = std::clamp(dbfs, kVolumeMinDbfs, kVolumeMaxDbfs);
  // Counts steps from the bottom: -20.04 gives 899.6, rounded to 900, so -20.0. The second clamp
  // keeps floating-point error from passing an end.
  const double steps = std::round((clamped - kVolumeMinDbfs) / kVolumeStepDb);
  return std::clamp(steps * kVolumeStepDb + kVolumeMinDbfs, kVolumeMinDbfs, kVolumeMaxDbfs);
}

float dbfs_to_gain(double dbfs) { return static_cast<float>(std::pow(10.0, round_dbfs(dbfs) / 20.0)); }

std::string format_volume_label(double dbfs, float gain) {
  char text[128];
  std::snprintf(text, sizeof text, "%.1f dBFS  gain=%.6f  steps=%d  snap=%.1f dBFS", dbfs, static_cast<double>(gain),
                kVolumeStepCount, kVolumeDefaultDbfs);
  return text;
}
