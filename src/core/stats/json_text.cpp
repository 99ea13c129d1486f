/*
 * Writes JSON documents, wall times and random identifiers as text, and checks such text when it
 * comes back. The functions keep no state between calls. Encoding walks the whole document for
 * non-finite numbers before dumping it, so a refused document gives no partial text.
 */
#include "core/stats/json_text.hpp"

#include <sys/random.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace vantorick {
namespace {

// The library's dump would write NaN and infinity as null, so they have to be found beforehand;
// the search recurses into arrays and objects.
void requireFinite(const nlohmann::json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    throw JSONEncodingError("a statistic is not a finite number");
  }
  if (value.is_structured()) {
    for (const auto& item : value) requireFinite(item);
  }
}

}  // namespace

std::string encodeJSON(const nlohmann::json& document, int indent) {
  requireFinite(document);
  return document.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string isoDate(WallTime time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  const std::time_t value = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&value, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::optional<WallTime> parseISODate(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20) return std::nullopt;
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  std::tm parts{};
  parts.tm_year = number(0, 4) - 1900;
  parts.tm_mon = number(5, 2) - 1;
  parts.tm_mday = number(8, 2);
  parts.tm_hour = number(11, 2);
  parts.tm_min = number(14, 2);
  parts.tm_sec = number(17, 2);
  // timegm carries impossible fields over instead of failing: 30 February 2023 becomes 2 March, so
  // day 2 differs from the 30 read and the text is refused. Second 60 carries to 0 and is refused
  // too.
  std::tm normalised = parts;
  const std::time_t value = timegm(&normalised);
  if (normalised.tm_mday != parts.tm_mday || normalised.tm_mon != parts.tm_mon ||
      normalised.tm_hour != parts.tm_hour || normalised.tm_min != parts.tm_min ||
      normalised.tm_sec != parts.tm_sec) {
    return std::nullopt;
  }
  return WallTime(std::chrono::seconds(value));
}

double secondsBetween(WallTime from, WallTime to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string newUUID() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const auto got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    // getrandom may deliver fewer bytes than asked or be interrupted; the loop then asks for the
    // rest.
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  // Fixes the version nibble to 4 and the top two variant bits to 10: bytes of 0xFF become 0x4F
  // and 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0F];
  }
  return text;
}

// Checks the shape only: either letter case and any version pass.
bool isUUIDText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0) {
      return false;
    }
  }
  return true;
}

}  // namespace vantorick
