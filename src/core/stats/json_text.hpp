#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/error.hpp"

namespace vantorick {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

// Raised when a document cannot be written (a non-finite number).
class JSONEncodingError : public Error {
 public:
  using Error::Error;
};

// Text of a document: invalid UTF-8 in strings is replaced, never thrown, and a non-finite
// number raises JSONEncodingError instead of turning into null. indent < 0 is compact.
std::string encodeJSON(const nlohmann::json& document, int indent);

// ISO 8601 in UTC with whole seconds and a trailing Z; reading accepts the same form only.
std::string isoDate(WallTime time);
std::optional<WallTime> parseISODate(std::string_view text);

// Seconds between two wall times.
double secondsBetween(WallTime from, WallTime to);

// A random version-4 UUID as upper-case hyphenated text.
std::string newUUID();
bool isUUIDText(std::string_view text);

}  // namespace vantorick
