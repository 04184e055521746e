/*
 * Small text helpers for logs and reports: case and blank handling, hex output, a 64-bit hash, and
 * two file helpers that take filesystem errors through an error_code instead of an exception. The
 * hex dumps share bytes_to_hex, which prints two lower-case digits a byte without separators.
 */
#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/process_signals.h"

const char* bool_text(bool flag) { return flag ? "true" : "false"; }

// Any value other than 1 reads as ipv4.
const char* ip_family_name(int family) { return family == 1 ? "ipv6" : "ipv4"; }

std::string to_lower_copy(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim_whitespace(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlank);
  return std::string(text.substr(first, last - first + 1));
}

std::string hex32_text(uint32_t value) {
  char out[9];
  std::snprintf(out, sizeof out, "%08x", value);
  return out;
}

std::string hex64_text(uint64_t value) {
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(value));
  return out;
}

std::string bytes_to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half first: 0x3f gives "3f".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string hex_dump_text(std::span<const uint8_t> bytes) { return bytes_to_hex(bytes); }

std::string hex_dump_prefix(const std::vector<uint8_t>& bytes, size_t limit) {
  // first() needs a count within the span, hence the min; unlike in hex_dump_limited, a cut leaves
  // no mark.
  return hex_dump_text(std::span<const uint8_t>(bytes).first(std::min(bytes.size(), limit)));
}

std::string hex_dump_limited(std::span<const uint8_t> bytes, size_t limit) {
  if (bytes.size() <= limit) return hex_dump_text(bytes);
  return hex_dump_text(bytes.first(limit)) + "...";
}

uint64_t fnv1a64(std::span<const uint8_t> bytes) noexcept {
  // Standard FNV-1a: each byte is mixed in before the multiply, and empty input returns this start
  // value.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string fnv1a64_hex(std::span<const uint8_t> bytes) { return hex64_text(fnv1a64(bytes)); }

std::string fnv1a64_hex_bytes(const std::vector<uint8_t>& bytes) { return fnv1a64_hex(bytes); }

std::string pid_tid_text() {
  return "pid=" + std::to_string(current_process_id()) + " tid=" + std::to_string(current_thread_id());
}

uint64_t audio_file_size_bytes(const std::string& path) {
  if (path.empty()) return 0;
  std::error_code ec;
  const std::filesystem::path p(path);
  // A missing file, a directory and a failed query all give 0, the same answer as an empty file.
  if (!std::filesystem::is_regular_file(p, ec) || ec) return 0;
  const auto size = std::filesystem::file_size(p, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

void remove_local_wav_dumps() {
  // A file that is not there is no error, and other failures are ignored.
  std::error_code ec;
  std::filesystem::remove("duVUrav_M13_PCM_ENTERING_ALAC.wav", ec);
  std::filesystem::remove("duVUrav_M14_LOCAL_ALAC_DECODE_FIRST100.wav", ec);
}
