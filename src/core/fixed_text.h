#pragma once
// Text built in a fixed buffer without allocation, locale or locks, so that a
// fault handler can format its crash entry while another thread holds the heap
// lock. Appends past the capacity are cut off. Async-signal-safe.
#include <cstddef>
#include <cstdint>
#include <string_view>

template <size_t Capacity>
struct FixedText {
  char data[Capacity];
  size_t size = 0;

  void append(std::string_view text) {
    for (char c : text) {
      if (size == Capacity) return;
      data[size++] = c;
    }
  }
  // Decimal digits of value, left-padded with zeros to at least min_digits.
  void append_unsigned(uint64_t value, int min_digits = 1) {
    char digits[20];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (int i = count; i < min_digits; ++i) append("0");
    while (count > 0) append(std::string_view(&digits[--count], 1));
  }
  void append_signed(int64_t value) {
    if (value < 0) {
      append("-");
      append_unsigned(0 - static_cast<uint64_t>(value));
      return;
    }
    append_unsigned(static_cast<uint64_t>(value));
  }
  [[nodiscard]] std::string_view view() const { return {data, size}; }
};
