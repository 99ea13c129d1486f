/*
 * Lowercases ASCII and shortens outside text for display. printableExcerpt() drops control bytes
 * and passes the rest to excerpt(), which copies one UTF-8 sequence at a time as measured by
 * utf8SequenceLength().
 */
#include "core/common/text.hpp"

#include <algorithm>

namespace vantorick {
namespace {

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is invalid.
std::size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The text must not be empty; excerpt() calls this only while bytes remain.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Second bytes below A0 here, or below 90 after F0, would encode a character in more bytes
    // than it needs; 8F after F4 stops at U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string asciiLower(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string excerpt(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = utf8SequenceLength(text.substr(at));
    const std::size_t outLength = length == 0 ? 3 : length;
    // The dots come on top of the limit: "abcdefgh" with limit 5 gives "abcde...".
    if (out.size() + outLength > limit) return out + "...";
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Moving one byte lets a valid sequence right after the bad byte still be recognised.
      at += 1;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

std::string printableExcerpt(std::string_view text, std::size_t limit) {
  std::string kept;
  kept.reserve(std::min(text.size(), limit * 4));
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) continue;
    kept += c;
    // Stopping only above the bound leaves more than `limit` bytes, so excerpt() still cuts and
    // adds the dots.
    if (kept.size() > limit * 4) break;  // enough to fill the excerpt
  }
  return excerpt(kept, limit);
}

}  // namespace vantorick
