/*
 * Hashes 4 * C consecutive element strings in one call and stores the first 64-bit word of each
 * digest. The single template function seeds the chain states, runs the 65 message blocks through
 * macros that name its local variables directly, and writes the results to the caller's array.
 * Message words are the same in every lane apart from word 0 of block 0, which carries the element
 * index, so one broadcast schedule serves the chains together. The macros are undefined again at
 * the end, except for the target attribute.
 */
#pragma once

// Plain C++ reference for the dataset build bound: Blake2b-256 of the 8200-byte element
// strings, W elements per vector and C independent chains per thread, so that the vector
// units are never waiting on one dependency chain. Rounds are spelled out so every state
// word stays in a register.

#include <immintrin.h>

#include <cstdint>

namespace vantorick::bench {

// Lets the function use AVX2 instructions even when the including file is built without them.
// Nothing here tests the processor, so the caller must know that it has AVX2.
#define VANTORICK_AVX2 __attribute__((target("avx2")))

// Four 64-bit lanes per 256-bit register; rotations by 32, 24 and 16 are byte shuffles.
#define RB_SPLAT(x) _mm256_set1_epi64x(static_cast<long long>(x))
#define RB_ADD(a, b) _mm256_add_epi64((a), (b))
#define RB_XOR(a, b) _mm256_xor_si256((a), (b))
#define RB_ROT32(x) _mm256_shuffle_epi32((x), _MM_SHUFFLE(2, 3, 0, 1))
#define RB_ROT24(x) _mm256_shuffle_epi8((x), rot24)
#define RB_ROT16(x) _mm256_shuffle_epi8((x), rot16)
// A right rotation by 63 is a left rotation by 1: x + x shifts left by one, and the shift by 63
// brings the top bit down to bit 0.
#define RB_ROT63(x) _mm256_xor_si256(_mm256_srli_epi64((x), 63), _mm256_add_epi64((x), (x)))
// One mixing step for the C chains, interleaved: each line depends on the one before it within a
// chain, but the chains are independent, so their instructions can overlap. The arguments x and y
// are expanded inside the loop and may therefore use k.
#define RB_G(a, b, c, d, x, y)                          \
  _Pragma("GCC unroll 4") for (int k = 0; k < C; ++k) { \
    a[k] = RB_ADD(RB_ADD(a[k], b[k]), (x));             \
    d[k] = RB_ROT32(RB_XOR(d[k], a[k]));                \
    c[k] = RB_ADD(c[k], d[k]);                          \
    b[k] = RB_ROT24(RB_XOR(b[k], c[k]));                \
    a[k] = RB_ADD(RB_ADD(a[k], b[k]), (y));             \
    d[k] = RB_ROT16(RB_XOR(d[k], a[k]));                \
    c[k] = RB_ADD(c[k], d[k]);                          \
    b[k] = RB_ROT63(RB_XOR(b[k], c[k]));                \
  }
// Word 0 of block 0 differs by lane and by chain and comes from first[k]; the other words are
// shared broadcasts. It must be expanded where k, block, first and mv are in scope.
#define RB_M(i) (((i) == 0 && block == 0) ? first[k] : mv[i])
// The first four steps mix the columns and the last four the diagonals of the 4 by 4 state. The
// diagonals read what the columns wrote, so the two groups cannot be swapped.
#define RB_ROUND(s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12, s13, s14, s15) \
  RB_G(v0, v4, v8, v12, RB_M(s0), RB_M(s1))                                            \
  RB_G(v1, v5, v9, v13, RB_M(s2), RB_M(s3))                                            \
  RB_G(v2, v6, v10, v14, RB_M(s4), RB_M(s5))                                           \
  RB_G(v3, v7, v11, v15, RB_M(s6), RB_M(s7))                                           \
  RB_G(v0, v5, v10, v15, RB_M(s8), RB_M(s9))                                           \
  RB_G(v1, v6, v11, v12, RB_M(s10), RB_M(s11))                                         \
  RB_G(v2, v7, v8, v13, RB_M(s12), RB_M(s13))                                          \
  RB_G(v3, v4, v9, v14, RB_M(s14), RB_M(s15))

// W = 4 lanes per chain; C chains: 4 * C elements per call.
template <int C>
VANTORICK_AVX2 inline void referenceElements(std::uint32_t firstIndex, std::uint32_t height,
                                             std::uint64_t* digestWord0) {
  constexpr int W = 4;
  using V = __m256i;
  // A right rotation by 24 bits moves byte 3 to byte 0. The shuffle works within 128-bit halves,
  // so the 16-byte pattern is given twice.
  const V rot24 = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5, 6,
                                   7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
  const V rot16 = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4, 5,
                                   6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
  constexpr std::uint64_t iv[8] = {
      0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
      0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
  V h[8][C];
  V first[C];
  for (int k = 0; k < C; ++k) {
    for (int i = 0; i < 8; ++i) h[i][k] = RB_SPLAT(iv[i]);
    // Parameter word of an unkeyed, sequential Blake2b with a 32-byte digest: 0x20 is the digest
    // length, the two ones are fanout and depth.
    h[0][k] = RB_XOR(h[0][k], RB_SPLAT(0x01010020ULL));
    long long words[W];
    for (int l = 0; l < W; ++l) {
      // Index and height are big-endian in the message while Blake2b reads little-endian words,
      // hence the swaps. With C = 2 and firstIndex 100, chain 1 lane 2 holds index 100 + 1 * 4 + 2
      // = 106.
      words[l] = static_cast<long long>(
          std::uint64_t{__builtin_bswap32(firstIndex + static_cast<std::uint32_t>(k * W + l))} |
          (std::uint64_t{__builtin_bswap32(height)} << 32));
    }
    first[k] = _mm256_setr_epi64x(words[0], words[1], words[2], words[3]);
  }
  for (int block = 0; block < 65; ++block) {
    std::uint64_t m[16];
    for (int w = 0; w < 16; ++w) {
      // Word 0 of the message is index and height, so the 1024 constants start one word later.
      // Block 0 word 1 holds value 0, and block 64 word 0 holds 1023, the last; the words after it
      // are zero padding.
      const int value = 16 * block + w - 1;
      m[w] = (value < 0 || value > 1023)
                 ? 0
                 : std::uint64_t{__builtin_bswap32(static_cast<std::uint32_t>(value))} << 32;
    }
    V mv[16];
    for (int w = 0; w < 16; ++w) mv[w] = RB_SPLAT(m[w]);
    // The counter is the number of message bytes hashed so far: 64 full blocks give 8192, and the
    // last adds just 8 bytes, not 128.
    const std::uint64_t counter = block == 64 ? 8200 : 128ULL * (block + 1);
    V v0[C], v1[C], v2[C], v3[C], v4[C], v5[C], v6[C], v7[C];
    V v8[C], v9[C], v10[C], v11[C], v12[C], v13[C], v14[C], v15[C];
    for (int k = 0; k < C; ++k) {
      v0[k] = h[0][k], v1[k] = h[1][k], v2[k] = h[2][k], v3[k] = h[3][k];
      v4[k] = h[4][k], v5[k] = h[5][k], v6[k] = h[6][k], v7[k] = h[7][k];
      v8[k] = RB_SPLAT(iv[0]), v9[k] = RB_SPLAT(iv[1]), v10[k] = RB_SPLAT(iv[2]),
      v11[k] = RB_SPLAT(iv[3]);
      v12[k] = RB_SPLAT(iv[4] ^ counter), v13[k] = RB_SPLAT(iv[5]);
      // Inverting this word marks the final block.
      v14[k] = RB_SPLAT(block == 64 ? ~iv[6] : iv[6]), v15[k] = RB_SPLAT(iv[7]);
    }
    RB_ROUND(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)
    RB_ROUND(14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3)
    RB_ROUND(11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4)
    RB_ROUND(7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8)
    RB_ROUND(9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13)
    RB_ROUND(2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9)
    RB_ROUND(12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11)
    RB_ROUND(13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10)
    RB_ROUND(6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5)
    RB_ROUND(10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0)
    RB_ROUND(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)
    RB_ROUND(14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3)
    for (int k = 0; k < C; ++k) {
      h[0][k] = RB_XOR(h[0][k], RB_XOR(v0[k], v8[k]));
      h[1][k] = RB_XOR(h[1][k], RB_XOR(v1[k], v9[k]));
      h[2][k] = RB_XOR(h[2][k], RB_XOR(v2[k], v10[k]));
      h[3][k] = RB_XOR(h[3][k], RB_XOR(v3[k], v11[k]));
      h[4][k] = RB_XOR(h[4][k], RB_XOR(v4[k], v12[k]));
      h[5][k] = RB_XOR(h[5][k], RB_XOR(v5[k], v13[k]));
      h[6][k] = RB_XOR(h[6][k], RB_XOR(v6[k], v14[k]));
      h[7][k] = RB_XOR(h[7][k], RB_XOR(v7[k], v15[k]));
    }
  }
  for (int k = 0; k < C; ++k) {
    // An unaligned store, so digestWord0 needs no special alignment, but it must have room for 4 *
    // C words. Elements land in index order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(digestWord0 + k * W), h[0][k]);
  }
}

#undef RB_ROUND
#undef RB_M
#undef RB_G
#undef RB_SPLAT
#undef RB_ADD
#undef RB_XOR
#undef RB_ROT32
#undef RB_ROT24
#undef RB_ROT16
#undef RB_ROT63

}  // namespace vantorick::bench
