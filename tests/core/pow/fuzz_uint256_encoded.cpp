// Any text either fails to parse or gives a value that survives a hexadecimal round trip.
#include <cstdlib>
#include <string_view>

#include "core/pow/uint256.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = vantorick::UInt256::fromEncoded(text);
  if (!value) return 0;
  const auto hex = value->hex();
  if (hex.size() != 64) std::abort();
  if (vantorick::UInt256::fromEncoded("0x" + hex) != value) std::abort();
  if (vantorick::UInt256::fromBigEndian(value->bigEndianBytes()) != *value) std::abort();
  return 0;
}
