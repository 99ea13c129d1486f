#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantorick {

// A stored proof-of-work case, as read from its JSON file.
struct ReplayFixture {
  std::string messageHex;
  std::string nonceHex;
  std::int64_t height = 0;
  std::optional<std::int64_t> tableSize;
  std::string expectedHitHex;
};

// Reads and decodes a fixture file; failures carry a description for the user.
ReplayFixture loadReplayFixture(const std::string& path);

// The line printed for a valid fixture; throws when the fixture does not hold.
std::string replayFixture(const ReplayFixture& fixture);

}  // namespace vantorick
