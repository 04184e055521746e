#pragma once
// Status codes of the ALAC codec layer; callers print them in decimal.
#include <cstdint>

inline constexpr int32_t kAlacStatusOk = 0;
inline constexpr int32_t kAlacStatusParamError = -50;  // bad argument or malformed packet
inline constexpr int32_t kAlacStatusMemFull = -108;    // a buffer could not be obtained
// Written, but holding a code that decoders read differently: never sent.
inline constexpr int32_t kAlacStatusSplitCode = -51;
