#pragma once

#include <cstddef>
#include <string_view>

namespace vantorick {

// Whether `given` equals `expected`, in a time that depends on the lengths only, never on where
// the texts differ: a token guessed byte by byte learns nothing from the answer's timing.
inline bool constantTimeEquals(std::string_view expected, std::string_view given) {
  unsigned char difference = expected.size() == given.size() ? 0 : 1;
  const std::size_t length = given.size();
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char want =
        expected.empty() ? 0 : static_cast<unsigned char>(expected[i % expected.size()]);
    difference |= static_cast<unsigned char>(want ^ static_cast<unsigned char>(given[i]));
  }
  return difference == 0 && !expected.empty();
}

}  // namespace vantorick
