/*
 * Turns numbers and booleans into locale-independent text; for doubles, special values are handled
 * first, then the magnitude selects the notation.
 */
#include "core/common/number_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace vantorick {

std::string numberText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const double magnitude = std::fabs(value);
  const bool plain = magnitude >= 0.0001 && magnitude <= 18014398509481984.0;  // 2^54
  char buffer[64];
  // Without a precision argument, to_chars writes the shortest digits that read back to the same
  // double.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value,
                    plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buffer, result.ptr);
  // Whole numbers come out bare: 3 is written as "3" and becomes "3.0".
  if (plain && text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string numberText(std::int64_t value) {
  return std::to_string(value);
}
std::string numberText(std::uint64_t value) {
  return std::to_string(value);
}
std::string booleanText(bool value) {
  return value ? "true" : "false";
}

}  // namespace vantorick
