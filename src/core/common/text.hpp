#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorick {

// ASCII letters in lower case; every other byte as it is (locale-independent).
std::string asciiLower(std::string_view text);

// Outside text (a pool's, a node's) made safe to show: at most `limit` bytes, cut at a character
// boundary,
// "..." when cut, every invalid UTF-8 sequence replaced by U+FFFD.
std::string excerpt(std::string_view text, std::size_t limit = 200);

// Outside text made safe to log: control characters removed, then cut as `excerpt` does.
std::string printableExcerpt(std::string_view text, std::size_t limit = 200);

}  // namespace vantorick
