#pragma once
// The software gain scale: -110.0..0.0 dBFS on a 0.1 dB grid. Pure functions.
#include <string>

inline constexpr double kVolumeMinDbfs = -110.0;
inline constexpr double kVolumeMaxDbfs = 0.0;
inline constexpr double kVolumeStepDb = 0.1;
inline constexpr int kVolumeStepCount = 1100;
inline constexpr double kVolumeDefaultDbfs = -20.0;

// Clamped to the scale and rounded to the grid (halves away from zero).
[[nodiscard]] double round_dbfs(double dbfs);
// 10^(round_dbfs(dbfs) / 20), computed in double.
[[nodiscard]] float dbfs_to_gain(double dbfs);
// "-20.0 dBFS  gain=0.100000  steps=1100  snap=-20.0 dBFS".
[[nodiscard]] std::string format_volume_label(double dbfs, float gain);
