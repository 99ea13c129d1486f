/*
 * Hashes a byte span to 32 bytes with Blake2b, keeping its working state on the stack, so
 * concurrent calls share nothing but constants. hash() prepares eight chaining words, passes the
 * input to compress() in 128-byte blocks along with a running byte count, and writes out the first
 * four words. Blocks must go through in order, because each compression starts from the words the
 * previous one left.
 */
#include "core/pow/blake2b256.hpp"

#include <bit>
#include <cstring>

namespace vantorick {
namespace {

constexpr std::uint64_t kIV[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// Blake2b words are little-endian, so a big-endian host swaps them. The memcpy allows input at any
// alignment.
inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void store64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// The mixing function on four state words and two message words.
#define VK_G(a, b, c, d, x, y) \
  do {                         \
    a = a + b + (x);           \
    d = std::rotr(d ^ a, 32);  \
    c = c + d;                 \
    b = std::rotr(b ^ c, 24);  \
    a = a + b + (y);           \
    d = std::rotr(d ^ a, 16);  \
    c = c + d;                 \
    b = std::rotr(b ^ c, 63);  \
  } while (0)

// Mixes the four columns of the 4x4 state, then its four diagonals. The calls within each group
// touch different words, so only the order of the two groups matters.
#define VK_ROUND(s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12, s13, s14, s15) \
  do {                                                                                 \
    VK_G(v0, v4, v8, v12, m[s0], m[s1]);                                               \
    VK_G(v1, v5, v9, v13, m[s2], m[s3]);                                               \
    VK_G(v2, v6, v10, v14, m[s4], m[s5]);                                              \
    VK_G(v3, v7, v11, v15, m[s6], m[s7]);                                              \
    VK_G(v0, v5, v10, v15, m[s8], m[s9]);                                              \
    VK_G(v1, v6, v11, v12, m[s10], m[s11]);                                            \
    VK_G(v2, v7, v8, v13, m[s12], m[s13]);                                             \
    VK_G(v3, v4, v9, v14, m[s14], m[s15]);                                             \
  } while (0)

// Compresses one 128-byte block; the schedule is spelled out so that every message
// index is a constant and the whole function stays in registers.
inline void compress(std::uint64_t h[8], const std::uint8_t* block, std::uint64_t counter,
                     bool last) {
  std::uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load64(block + 8 * i);
  std::uint64_t v0 = h[0], v1 = h[1], v2 = h[2], v3 = h[3];
  std::uint64_t v4 = h[4], v5 = h[5], v6 = h[6], v7 = h[7];
  std::uint64_t v8 = kIV[0], v9 = kIV[1], v10 = kIV[2], v11 = kIV[3];
  // The byte count enters here. The next word would take the upper half of a 128-bit count, which
  // is zero for a 64-bit counter and therefore leaves v13 unchanged.
  std::uint64_t v12 = kIV[4] ^ counter, v13 = kIV[5];
  // Inverting this word marks the final block, so the same bytes in the middle of an input
  // compress differently.
  std::uint64_t v14 = last ? ~kIV[6] : kIV[6], v15 = kIV[7];

  // Each row uses all 16 message words once. There are ten distinct rows, and rounds 11 and 12
  // repeat the first two.
  VK_ROUND(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  VK_ROUND(14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3);
  VK_ROUND(11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4);
  VK_ROUND(7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8);
  VK_ROUND(9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13);
  VK_ROUND(2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9);
  VK_ROUND(12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11);
  VK_ROUND(13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10);
  VK_ROUND(6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5);
  VK_ROUND(10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0);
  VK_ROUND(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  VK_ROUND(14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3);

  // Both halves of the state are folded into the old chaining words; without the old values the
  // mixing could be run backwards.
  h[0] ^= v0 ^ v8;
  h[1] ^= v1 ^ v9;
  h[2] ^= v2 ^ v10;
  h[3] ^= v3 ^ v11;
  h[4] ^= v4 ^ v12;
  h[5] ^= v5 ^ v13;
  h[6] ^= v6 ^ v14;
  h[7] ^= v7 ^ v15;
}

#undef VK_ROUND
#undef VK_G

}  // namespace

Blake2b256::Digest Blake2b256::hash(std::span<const std::uint8_t> input) {
  constexpr std::size_t kBlock = 128;
  // Parameter block: digest length 32, key length 0, fanout 1, depth 1.
  std::uint64_t h[8];
  std::memcpy(h, kIV, sizeof h);
  // The digest length is part of the starting state, so this is not a shortened 64-byte Blake2b
  // digest.
  h[0] ^= 0x01010000ULL | 32u;

  const std::uint8_t* data = input.data();
  std::size_t remaining = input.size();
  std::uint64_t counter = 0;
  // Every full block but the last is compressed without the final flag.
  while (remaining > kBlock) {
    // The count includes the block about to be compressed: 300 input bytes give counts of 128, 256
    // and finally 300. An input of exactly 128 bytes skips this loop and goes through as the final
    // block.
    counter += kBlock;
    compress(h, data, counter, false);
    data += kBlock;
    remaining -= kBlock;
  }
  // The zeros pad a short final block. Empty input still compresses one block, all zeros with a
  // count of 0.
  std::uint8_t last[kBlock] = {};
  // An empty span may hold a null pointer, which memcpy must not receive even for zero bytes.
  if (remaining > 0) std::memcpy(last, data, remaining);
  // Only real bytes are counted, not the padding, so an input and the same input with zeros
  // appended give different digests.
  counter += remaining;
  compress(h, last, counter, true);

  Digest digest;
  for (int i = 0; i < 4; ++i) store64(digest.data() + 8 * i, h[i]);
  return digest;
}

}  // namespace vantorick
