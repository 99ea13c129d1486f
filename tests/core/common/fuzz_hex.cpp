// Decoded hexadecimal re-encodes to the lowercased input.
#include <cctype>
#include <cstdlib>
#include <string>

#include "core/common/bytes.hpp"

// Input that bytesFromHex refuses is skipped. Accepted input must survive the round trip, "4A"
// coming back as "4a"; abort() makes the fuzzer report a mismatch.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto bytes = vantorick::bytesFromHex(text);
  if (!bytes) return 0;
  std::string lower = text;
  // The cast is needed because tolower is undefined for negative char values.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (vantorick::hex(*bytes) != lower) std::abort();
  return 0;
}
