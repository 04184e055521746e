#pragma once
// Small text, hex and hash helpers for key=value lines. Stateless; any thread.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

[[nodiscard]] const char* bool_text(bool flag);
// "ipv6" for family code 1, "ipv4" for any other value.
[[nodiscard]] const char* ip_family_name(int family);
// ASCII lower-casing of every byte (other bytes unchanged).
[[nodiscard]] std::string to_lower_copy(std::string_view text);
// Without leading and trailing space, tab, carriage return and line feed.
[[nodiscard]] std::string trim_whitespace(std::string_view text);
[[nodiscard]] std::string hex32_text(uint32_t value);
[[nodiscard]] std::string hex64_text(uint64_t value);
// Two lower-case hex digits per byte, no separators.
[[nodiscard]] std::string bytes_to_hex(std::span<const uint8_t> bytes);
[[nodiscard]] std::string hex_dump_text(std::span<const uint8_t> bytes);
// hex_dump_text of the first min(size, limit) bytes.
[[nodiscard]] std::string hex_dump_prefix(const std::vector<uint8_t>& bytes, size_t limit);
// As hex_dump_prefix, followed by "..." when bytes were left out.
[[nodiscard]] std::string hex_dump_limited(std::span<const uint8_t> bytes, size_t limit);
// FNV-1a 64 (offset basis 0xcbf29ce484222325, prime 0x100000001b3); allocates nothing.
[[nodiscard]] uint64_t fnv1a64(std::span<const uint8_t> bytes) noexcept;
// FNV-1a 64 as 16 lower-case hex digits: the only form in which keys are logged.
[[nodiscard]] std::string fnv1a64_hex(std::span<const uint8_t> bytes);
[[nodiscard]] std::string fnv1a64_hex_bytes(const std::vector<uint8_t>& bytes);
// "pid=<pid> tid=<kernel thread id>".
[[nodiscard]] std::string pid_tid_text();
// Size of the regular file at a UTF-8 path, 0 for anything else; never throws.
[[nodiscard]] uint64_t audio_file_size_bytes(const std::string& path);
// Deletes the two diagnostic WAV dumps from the current directory, ignoring results.
void remove_local_wav_dumps();
