#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorick {

using Bytes = std::vector<std::uint8_t>;

// Lowercase hexadecimal, two digits per byte, no prefix.
std::string hex(std::span<const std::uint8_t> bytes);

// Inverse of hex(); accepts either letter case. Nothing on odd length or a non-hex digit.
// The value of one hexadecimal digit (either case); -1 for any other character.
int hexDigitValue(char c);
std::optional<Bytes> bytesFromHex(std::string_view text);

}  // namespace vantorick
