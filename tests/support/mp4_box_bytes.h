#pragma once
// MP4 boxes for crafted files: a box that says what it holds, a bare header
// with any size field, and the file type and movie header boxes.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mp4_bytes {

using Bytes = std::vector<uint8_t>;

inline void put_be(Bytes& out, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A box with a 32-bit size field that says what it holds.
inline Bytes box(const char* type, const Bytes& body) {
  Bytes out;
  put_be(out, 8 + body.size(), 4);
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A box header with the size field given (no body follows).
inline Bytes header(const char* type, uint32_t size) {
  Bytes out;
  put_be(out, size, 4);
  out.insert(out.end(), type, type + 4);
  return out;
}

// A header with size 1 and the 64-bit size given.
inline Bytes large_header(const char* type, uint64_t large_size) {
  Bytes out = header(type, 1);
  put_be(out, large_size, 8);
  return out;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes repeated(const Bytes& one, size_t count) {
  Bytes out;
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

inline Bytes ftyp() { return box("ftyp", {'M', '4', 'A', ' ', 0, 0, 0, 0, 'M', '4', 'A', ' ', 'i', 's', 'o', 'm'}); }

// A movie header of version 0 (32-bit times) or 1 (64-bit times).
inline Bytes mvhd(uint8_t version, uint32_t timescale, uint64_t duration) {
  const int width = version == 1 ? 8 : 4;
  Bytes body = {version, 0, 0, 0};
  put_be(body, 0, width);  // creation and modification times
  put_be(body, 0, width);
  put_be(body, timescale, 4);
  put_be(body, duration, width);
  body.resize(version == 1 ? 112 : 100, 0);
  return box("mvhd", body);
}
inline Bytes mvhd() { return mvhd(0, 1000, 2500); }  // 2.5 s

// A movie box whose size field says exactly what it holds.
inline Bytes moov(const Bytes& children) { return box("moov", children); }

}  // namespace mp4_bytes
