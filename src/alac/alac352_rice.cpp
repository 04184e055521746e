/*
 * Codes integers as Rice codes on the bit cursor and proves the coder with a fixed battery. Each
 * case turns a sample pattern into first differences, encodes them into a zeroed buffer, decodes
 * them and compares. The writer skips over zero bits instead of storing them, so the buffer must
 * be zeroed before encoding. rice_selftest_verdict caches the outcome of one run for the encode
 * calls.
 */
#include "alac/alac352_rice.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "alac/alac352_encode_result.h"

namespace {

constexpr uint32_t kMaxK = 30;
constexpr uint32_t kBatteryMaxK = 8;
// Limits how far read_zero_run scans; a longer run of zeros fails the decode.
constexpr uint32_t kMaxZeroRun = 0xFFFFFF;
// The largest battery case is the alternating pattern at k 0: its steps of 654 take about 1308
// bits each, so 351 of them fill roughly 57400 of these bytes.
constexpr uint64_t kCaseBufferBytes = 65536;

std::atomic<uint64_t> g_battery_runs{0};

// Interleaves the signs so that small magnitudes give small codes: 0, -1, 1, -2 become 0, 1, 2, 3.
uint32_t zigzag(int32_t v) { return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31); }

// Zero bits are already in the zeroed buffer: writing them only moves on.
bool advance_zero_bits(Alac352BitStream& s, uint64_t n) {
  if (!s.ok) return false;
  if (s.position + n > s.capacity * 8) {
    s.position = s.capacity * 8;
    s.ok = false;
    return false;
  }
  s.position += n;
  return true;
}

// Up to 64 bits from bit p on, left aligned; bits past the end read as zero.
// valid receives how many of them lie inside the buffer.
uint64_t window_at(const Alac352BitStream& s, uint64_t p, uint32_t& valid) {
  const uint64_t first = p / 8;
  uint64_t word = 0;
  const uint64_t have = first < s.capacity ? s.capacity - first : 0;
  const uint64_t take = have < 8 ? have : 8;
  if (take == 8) {
    std::memcpy(&word, s.data + first, 8);
    word = __builtin_bswap64(word);  // the bytes are MSB first, the host little-endian
  } else {
    for (uint64_t i = 0; i < take; ++i) word |= uint64_t{s.data[first + i]} << (56 - 8 * i);
  }
  const auto skip = static_cast<uint32_t>(p % 8);
  // Needs p at or before the end bit. At the end take and skip are both 0, so valid is 0, which
  // read_zero_run takes as the end of the data.
  valid = static_cast<uint32_t>(take * 8) - skip;
  return word << skip;
}

// Counts the 0 bits before the next 1 bit and consumes both, a word at a time.
bool read_zero_run(Alac352BitStream& s, uint32_t& zeros) {
  const uint64_t start = s.position;
  uint64_t p = start;
  for (;;) {
    uint32_t valid = 0;
    const uint64_t word = window_at(s, p, valid);
    if (valid == 0 || p - start > kMaxZeroRun) break;
    // Bits past the end and bits shifted in are zero, so a 1 found here is a real bit of the
    // buffer.
    if (word != 0) {
      p += static_cast<uint64_t>(std::countl_zero(word));
      if (p - start > kMaxZeroRun) break;
      zeros = static_cast<uint32_t>(p - start);
      s.position = p + 1;
      return true;
    }
    // This lands on a byte boundary, so the following windows start with no bits to skip.
    p += valid;
  }
  // The position still stands at the start of the run, since it moves only on success.
  s.ok = false;
  return false;
}

// Silence, a ramp from -176 to 175, an alternation of -327 and 327, and a parabola that repeats
// every 64 samples between 512 and -512.
int16_t pattern_sample(uint32_t pattern, uint32_t i) {
  const auto x = static_cast<int32_t>(i);
  switch (pattern) {
    case 0: return 0;
    case 1: return static_cast<int16_t>(x - 176);
    case 2: return static_cast<int16_t>(i % 2 == 1 ? 327 : -327);
    default: return static_cast<int16_t>(((x % 64) - 32) * ((x % 64) - 32) - 512);
  }
}

// Must count exactly what rice_encode writes, because rice_roundtrip_case zeroes no more of its
// buffer than this.
uint64_t coded_bits(const int32_t* values, uint32_t count, uint32_t k) {
  uint64_t bits = 0;
  for (uint32_t i = 0; i < count; ++i) bits += (zigzag(values[i]) >> k) + 1 + k;
  return bits;
}

}  // namespace

// With k = 2 the value -6 has z = 11: two zero bits, then the field 111, which is the 1 bit
// followed by the low bits 11. On failure the codes already written stay in the stream.
bool rice_encode(Alac352BitStream& s, const int32_t* values, uint32_t count, uint32_t k) {
  if (values == nullptr || k > kMaxK) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t z = zigzag(values[i]);
    // The 1 bit and the k low bits go out as one field.
    if (!advance_zero_bits(s, z >> k) || !put_bits(s, (1u << k) | (z & ((1u << k) - 1)), k + 1)) return false;
  }
  return true;
}

bool rice_decode(Alac352BitStream& s, int32_t* values, uint32_t count, uint32_t k) {
  if (values == nullptr || k > kMaxK) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t zeros = 0;
    uint32_t low = 0;
    if (!read_zero_run(s, zeros) || !get_bits(s, k, low)) return false;
    // The shift is done in 64 bits because zeros can have 24 bits and k can be 30.
    const uint32_t z = static_cast<uint32_t>(uint64_t{zeros} << k) | low;
    values[i] = static_cast<int32_t>((z >> 1) ^ (0u - (z & 1)));
  }
  return true;
}

bool rice_roundtrip_case(const int16_t* samples, uint32_t count, uint32_t k, RiceSelftestResult* result) {
  if (samples == nullptr || result == nullptr || count < 1 || count > kAlac352Frames) return false;
  int32_t diffs[kAlac352Frames];
  first_difference(samples, count, diffs);
  uint8_t buffer[kCaseBufferBytes];
  // Only the bytes the writer can reach need the zeros it ORs into.
  const uint64_t reach = (coded_bits(diffs, count, k) + 7) / 8;
  std::memset(buffer, 0, reach < kCaseBufferBytes ? reach : kCaseBufferBytes);
  Alac352BitStream writer = alac352_writer(buffer, kCaseBufferBytes);
  const bool written = rice_encode(writer, diffs, count, k);
  // Added before the success check, so the total includes a failed case.
  result->bits += static_cast<uint32_t>(writer.position);
  if (!written) return false;
  // The reader sees just the written bytes, so a decoder that reads too far fails instead of
  // finding spare zeros.
  Alac352BitStream reader = alac352_reader(buffer, (writer.position + 7) / 8);
  int32_t decoded[kAlac352Frames];
  if (!rice_decode(reader, decoded, count, k)) return false;
  return std::memcmp(decoded, diffs, sizeof(int32_t) * count) == 0;
}

RiceSelftestResult run_rice_residual_selftest(RiceSelftestResult* result) {
  g_battery_runs.fetch_add(1, std::memory_order_relaxed);
  RiceSelftestResult local;
  RiceSelftestResult& r = result != nullptr ? *result : local;
  r = RiceSelftestResult{};
  int16_t samples[kAlac352Frames];
  uint32_t number = 0;
  for (uint32_t pattern = 0; pattern < 4; ++pattern) {
    for (uint32_t i = 0; i < kAlac352Frames; ++i) samples[i] = pattern_sample(pattern, i);
    for (uint32_t k = 0; k <= kBatteryMaxK; ++k) {
      ++number;
      if (!rice_roundtrip_case(samples, kAlac352Frames, k, &r)) {
        r.ok = false;
        r.tests = number;
        // Cases count from 1 with k running fastest: pattern 2 at k 3 is case 9 * 2 + 3 + 1 = 22.
        r.failing_case = static_cast<int32_t>(number);
        r.message = "Rice residual selftest failed";
        return r;
      }
    }
  }
  r.ok = true;
  r.tests = number;
  r.failing_case = 0;
  r.message = "Rice residual selftest ok";
  return r;
}

bool rice_selftest_verdict() {
  // A function-local static is initialised exactly once, and other threads
  // wait for it.
  static const bool verdict = run_rice_residual_selftest(nullptr).ok;
  return verdict;
}

// Counts direct runs of the battery as well as the one behind rice_selftest_verdict. Relaxed order
// is enough, as no other data depends on the counter.
uint64_t rice_selftest_runs() { return g_battery_runs.load(std::memory_order_relaxed); }
