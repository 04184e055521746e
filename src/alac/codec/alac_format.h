#pragma once
// Constants of the ALAC bitstream shared by the layer's writers and readers.
#include <cstdint>

inline constexpr uint32_t kAlacElementSce = 0;  // single channel
inline constexpr uint32_t kAlacElementCpe = 1;  // channel pair
inline constexpr uint32_t kAlacElementCce = 2;
inline constexpr uint32_t kAlacElementLfe = 3;
inline constexpr uint32_t kAlacElementDse = 4;  // data stream, skipped
inline constexpr uint32_t kAlacElementPce = 5;
inline constexpr uint32_t kAlacElementFil = 6;  // fill, skipped
inline constexpr uint32_t kAlacElementEnd = 7;

inline constexpr uint32_t kAlacDefaultMb = 10;
inline constexpr uint32_t kAlacDefaultPb = 40;
inline constexpr uint32_t kAlacDefaultKb = 14;
inline constexpr uint32_t kAlacDefaultMaxRun = 255;
inline constexpr uint32_t kAlacDefaultMixBits = 2;
inline constexpr uint32_t kAlacMaxMixRes = 4;
inline constexpr uint32_t kAlacDenShift = 9;
inline constexpr uint32_t kAlacPbFactorUnity = 4;  // pb x factor / 4 keeps pb
inline constexpr uint32_t kAlacStereoChanBits16 = 17;  // a matrixed 16-bit channel needs one more bit
inline constexpr uint32_t kAlacMaxFrameLength = 16384;  // the largest block either object accepts
