#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantorick {

// The fixed kinds of pool rejections, in the order they are listed.
const std::array<std::string_view, 5>& rejectionReasonLabels();
// The kind of a rejection from the pool's error code and text.
std::string_view rejectionReasonLabel(std::optional<std::int64_t> code, std::string_view text);

}  // namespace vantorick
