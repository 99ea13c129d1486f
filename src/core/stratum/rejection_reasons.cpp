/*
 * Sorts a pool's rejection into one of five fixed labels from its text and numeric code.
 */
#include "core/stratum/rejection_reasons.hpp"

#include <string>

#include "core/common/text.hpp"

namespace vantorick {

const std::array<std::string_view, 5>& rejectionReasonLabels() {
  // The spellings must match the literals that rejectionReasonLabel returns.
  static constexpr std::array<std::string_view, 5> labels{"low_difficulty", "duplicate", "stale",
                                                          "unknown_job", "other"};
  return labels;
}

std::string_view rejectionReasonLabel(std::optional<std::int64_t> code, std::string_view text) {
  const std::string lower = asciiLower(text);
  // Words must be passed in lower case, since they are searched in the lowered text.
  const auto mentions = [&lower](std::string_view word) {
    return lower.find(word) != std::string::npos;
  };
  // The words first: pools reuse the codes of other coins' dialects for other meanings.
  if (mentions("low difficulty") || mentions("low-difficulty") || mentions("above target") ||
      mentions("high-hash") || mentions("difficulty too low")) {
    return "low_difficulty";
  }
  if (mentions("duplicate")) return "duplicate";
  if (mentions("stale")) return "stale";
  if (mentions("job not found") || mentions("unknown job") || mentions("invalid job")) {
    return "unknown_job";
  }
  // An absent code equals no number and ends as "other". Code 21 with "Stale share" has already
  // returned "stale"; with empty text it gives "unknown_job".
  if (code == 23) return "low_difficulty";
  if (code == 22) return "duplicate";
  if (code == 21) return "unknown_job";
  return "other";
}

}  // namespace vantorick
