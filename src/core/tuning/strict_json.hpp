/*
 * Reads one field of a JSON object as an exact type. A missing key, a value of another type or a
 * number beyond int64 ends in a JSON library exception, so no silent conversion reaches the
 * caller.
 */
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace vantorick::strict_json {

// An integer only when the JSON value is one and fits int64 (no floats, no huge values).
inline std::int64_t integer(const nlohmann::json& object, const char* key) {
  const auto& value = object.at(key);
  // The unsigned case comes first because is_number_integer is also true for unsigned values:
  // 9223372036854775808 would otherwise pass that test and turn negative in the conversion.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw nlohmann::json::out_of_range::create(406, std::string(key) + " out of range", &value);
    }
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (!value.is_number_integer()) {
    throw nlohmann::json::type_error::create(302, std::string(key) + " is not an integer", &value);
  }
  return value.get<std::int64_t>();
}

inline std::string text(const nlohmann::json& object, const char* key) {
  const auto& value = object.at(key);
  if (!value.is_string()) {
    throw nlohmann::json::type_error::create(302, std::string(key) + " is not a string", &value);
  }
  return value.get<std::string>();
}

}  // namespace vantorick::strict_json
