#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantorick {

// Each enumeration that has a text form specialises EnumCases with its cases in
// declaration order: `static constexpr std::array<std::pair<E, std::string_view>, N> all`.
template <typename E>
struct EnumCases;

template <typename E>
constexpr std::string_view text(E value) {
  for (const auto& [candidate, name] : EnumCases<E>::all) {
    if (candidate == value) return name;
  }
  return {};
}

template <typename E>
constexpr std::optional<E> fromText(std::string_view name) {
  for (const auto& [candidate, candidateName] : EnumCases<E>::all) {
    if (candidateName == name) return candidate;
  }
  return std::nullopt;
}

// The case texts in declaration order, joined by a separator.
template <typename E>
std::string joinedCaseTexts(std::string_view separator) {
  std::string joined;
  for (const auto& [candidate, name] : EnumCases<E>::all) {
    if (!joined.empty()) joined += separator;
    joined += name;
  }
  return joined;
}

}  // namespace vantorick
