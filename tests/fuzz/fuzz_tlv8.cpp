// TLV8 decoding of pair-setup bodies, and re-encoding what it yields.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "control/tlv8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Tlv8Map items = decode_tlv8(std::span<const uint8_t>(data, size));
  std::vector<Tlv8Item> list(items.begin(), items.end());
  const Tlv8Map again = decode_tlv8(encode_tlv8(list));
  if (again != items) __builtin_trap();
  return 0;
}
