// Shared by every kernel: lane types, Blake2b constants and the round schedule.
//
// LANES (1, 2, 4, 8 or 16) is set when the program is built. On GPUs one work-item
// handles one element or nonce (LANES 1); on CPU devices a work-item handles LANES of
// them at once in vector registers, which the compiler would not do on its own.

// Every helper is forced inline. A plain C99 `inline` gives no external definition, so a
// compiler that declines to inline calls a function that does not exist; and a helper
// kept out of line passes its arrays through private memory. HELPERS_NOT_FORCED_INLINE
// leaves the choice to the compiler, for a simulator (Oclgrind) that cannot run the
// noalias scope declarations forced inlining leaves behind.
#ifdef HELPERS_NOT_FORCED_INLINE
#define INLINE static inline
#else
#define INLINE static inline __attribute__((always_inline))
#endif

#ifndef LANES
#define LANES 1
#endif

// DATASET_BUFFERS (1 to 8) is the number of buffers the search kernels read the dataset
// from, also set when the program is built. A program for a split dataset holds only the
// two search kernels: the build kernels write one buffer at a time whatever the layout, so
// they come from the one-buffer program.
#ifndef DATASET_BUFFERS
#define DATASET_BUFFERS 1
#endif
#if DATASET_BUFFERS < 1 || DATASET_BUFFERS > 8
#error "DATASET_BUFFERS must be 1 to 8"
#endif

// Loops that must unroll on GPUs so that the private arrays they index stay in registers.
// On CPU devices (several lanes) full unrolling only grows the code.
#if LANES == 1
#define UNROLL_ON_GPU _Pragma("unroll")
#else
#define UNROLL_ON_GPU
#endif

#if LANES == 1
typedef ulong vu64;
typedef uint vu32;
#define convert_vu64 convert_ulong
#define convert_vu32 convert_uint
#define as_vu32 as_uint
#define MASK64(c) ((c) ? ~0UL : 0UL)
#define MASK32(c) ((c) ? ~0u : 0u)
#define VSTORE_U64(v, p) (*(p) = (v))
#define VSTORE_U32(v, p) (*(p) = (v))
#define VLOAD_U64(p) (*(p))
#define LANE_OFFSETS ((vu32)(0))
#elif LANES == 2
typedef ulong2 vu64;
typedef uint2 vu32;
#define convert_vu64 convert_ulong2
#define convert_vu32 convert_uint2
#define as_vu32 as_uint2
#define MASK64(c) as_ulong2(c)
#define MASK32(c) as_uint2(c)
#define VSTORE_U64(v, p) vstore2((v), 0, (p))
#define VSTORE_U32(v, p) vstore2((v), 0, (p))
#define VLOAD_U64(p) vload2(0, (p))
#define LANE_OFFSETS ((vu32)(0, 1))
#elif LANES == 4
typedef ulong4 vu64;
typedef uint4 vu32;
#define convert_vu64 convert_ulong4
#define convert_vu32 convert_uint4
#define as_vu32 as_uint4
#define MASK64(c) as_ulong4(c)
#define MASK32(c) as_uint4(c)
#define VSTORE_U64(v, p) vstore4((v), 0, (p))
#define VSTORE_U32(v, p) vstore4((v), 0, (p))
#define VLOAD_U64(p) vload4(0, (p))
#define LANE_OFFSETS ((vu32)(0, 1, 2, 3))
#elif LANES == 8
typedef ulong8 vu64;
typedef uint8 vu32;
#define convert_vu64 convert_ulong8
#define convert_vu32 convert_uint8
#define as_vu32 as_uint8
#define MASK64(c) as_ulong8(c)
#define MASK32(c) as_uint8(c)
#define VSTORE_U64(v, p) vstore8((v), 0, (p))
#define VSTORE_U32(v, p) vstore8((v), 0, (p))
#define VLOAD_U64(p) vload8(0, (p))
#define LANE_OFFSETS ((vu32)(0, 1, 2, 3, 4, 5, 6, 7))
#elif LANES == 16
typedef ulong16 vu64;
typedef uint16 vu32;
#define convert_vu64 convert_ulong16
#define convert_vu32 convert_uint16
#define as_vu32 as_uint16
#define MASK64(c) as_ulong16(c)
#define MASK32(c) as_uint16(c)
#define VSTORE_U64(v, p) vstore16((v), 0, (p))
#define VSTORE_U32(v, p) vstore16((v), 0, (p))
#define VLOAD_U64(p) vload16(0, (p))
#define LANE_OFFSETS ((vu32)(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15))
#else
#error "LANES must be 1, 2, 4, 8 or 16"
#endif

__constant ulong B2B_IV[8] = {
    0x6a09e667f3bcc908UL, 0xbb67ae8584caa73bUL, 0x3c6ef372fe94f82bUL, 0xa54ff53a5f1d36f1UL,
    0x510e527fade682d1UL, 0x9b05688c2b3e6c1fUL, 0x1f83d9abfb41bd6bUL, 0x5be0cd19137e2179UL,
};

// The same values as (low, high) 32-bit halves.
__constant uint B2B_IV32[16] = {
    0xf3bcc908u, 0x6a09e667u, 0x84caa73bu, 0xbb67ae85u, 0xfe94f82bu, 0x3c6ef372u,
    0x5f1d36f1u, 0xa54ff53au, 0xade682d1u, 0x510e527fu, 0x2b3e6c1fu, 0x9b05688cu,
    0xfb41bd6bu, 0x1f83d9abu, 0x137e2179u, 0x5be0cd19u,
};

// First chaining word: IV[0] xor the parameter block (digest 32, key 0, fanout 1, depth 1).
#define B2B_H0 (0x6a09e667f3bcc908UL ^ 0x01010020UL)

// One round of the mixing schedule, with the message accessor M(i) and mixing macro G.
#define B2B_ROUND(G, M, s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12, s13, s14, s15) \
  G(v0, v4, v8, v12, M(s0), M(s1));                                                           \
  G(v1, v5, v9, v13, M(s2), M(s3));                                                           \
  G(v2, v6, v10, v14, M(s4), M(s5));                                                          \
  G(v3, v7, v11, v15, M(s6), M(s7));                                                          \
  G(v0, v5, v10, v15, M(s8), M(s9));                                                          \
  G(v1, v6, v11, v12, M(s10), M(s11));                                                        \
  G(v2, v7, v8, v13, M(s12), M(s13));                                                         \
  G(v3, v4, v9, v14, M(s14), M(s15));

#define B2B_TWELVE_ROUNDS(G, M)                                                  \
  B2B_ROUND(G, M, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)          \
  B2B_ROUND(G, M, 14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3)          \
  B2B_ROUND(G, M, 11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4)          \
  B2B_ROUND(G, M, 7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8)          \
  B2B_ROUND(G, M, 9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13)          \
  B2B_ROUND(G, M, 2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9)          \
  B2B_ROUND(G, M, 12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11)          \
  B2B_ROUND(G, M, 13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10)          \
  B2B_ROUND(G, M, 6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5)          \
  B2B_ROUND(G, M, 10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0)          \
  B2B_ROUND(G, M, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)          \
  B2B_ROUND(G, M, 14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3)

// ---- 64-bit words ------------------------------------------------------------------

// Shifts rather than rotate(): the compiler turns them into inline rotations, while the
// vector rotate() builtin becomes a library call on CPU devices.
#define ROTR64(x, n) (((x) >> (n)) | ((x) << (64 - (n))))

#define G64(a, b, c, d, x, y) \
  a = a + b + (x);            \
  d = ROTR64(d ^ a, 32);      \
  c = c + d;                  \
  b = ROTR64(b ^ c, 24);      \
  a = a + b + (y);            \
  d = ROTR64(d ^ a, 16);      \
  c = c + d;                  \
  b = ROTR64(b ^ c, 63);

#define M_ARRAY(i) m[i]

// 64-bit Blake2b compression of one block held in m[16] (lane vectors).
INLINE void compress(vu64 h[8], const vu64 m[16], ulong counter, bool last) {
  vu64 v0 = h[0], v1 = h[1], v2 = h[2], v3 = h[3];
  vu64 v4 = h[4], v5 = h[5], v6 = h[6], v7 = h[7];
  vu64 v8 = (vu64)(B2B_IV[0]), v9 = (vu64)(B2B_IV[1]);
  vu64 v10 = (vu64)(B2B_IV[2]), v11 = (vu64)(B2B_IV[3]);
  vu64 v12 = (vu64)(B2B_IV[4] ^ counter), v13 = (vu64)(B2B_IV[5]);
  vu64 v14 = (vu64)(last ? ~B2B_IV[6] : B2B_IV[6]), v15 = (vu64)(B2B_IV[7]);
  B2B_TWELVE_ROUNDS(G64, M_ARRAY)
  h[0] ^= v0 ^ v8;
  h[1] ^= v1 ^ v9;
  h[2] ^= v2 ^ v10;
  h[3] ^= v3 ^ v11;
  h[4] ^= v4 ^ v12;
  h[5] ^= v5 ^ v13;
  h[6] ^= v6 ^ v14;
  h[7] ^= v7 ^ v15;
}

// One-block Blake2b-256 of m[16] (already zero-padded) holding `length` bytes.
INLINE void blake2b256OneBlock(const vu64 m[16], ulong length, vu64 digest[4]) {
  vu64 h[8];
  h[0] = (vu64)(B2B_H0);
  for (int i = 1; i < 8; ++i) h[i] = (vu64)(B2B_IV[i]);
  compress(h, m, length, true);
  for (int i = 0; i < 4; ++i) digest[i] = h[i];
}

// ---- 32-bit pairs -------------------------------------------------------------------
// A 64-bit word as (low, high) halves, for GPUs whose 64-bit arithmetic is emulated.

typedef struct {
  vu32 lo, hi;
} pair_t;

INLINE pair_t pairFrom(vu64 x) {
  pair_t p;
  p.lo = convert_vu32(x);
  p.hi = convert_vu32(x >> 32);
  return p;
}

INLINE vu64 pairTo(pair_t p) { return convert_vu64(p.lo) | (convert_vu64(p.hi) << 32); }

INLINE pair_t padd(pair_t a, pair_t b) {
  pair_t r;
  r.lo = a.lo + b.lo;
  // A comparison of vectors gives -1 for true; of scalars, 1.
#if LANES == 1
  r.hi = a.hi + b.hi + (r.lo < a.lo ? 1u : 0u);
#else
  r.hi = a.hi + b.hi - as_vu32(r.lo < a.lo);
#endif
  return r;
}

INLINE pair_t pxor(pair_t a, pair_t b) {
  pair_t r;
  r.lo = a.lo ^ b.lo;
  r.hi = a.hi ^ b.hi;
  return r;
}

INLINE pair_t prot32(pair_t a) {
  pair_t r;
  r.lo = a.hi;
  r.hi = a.lo;
  return r;
}

// Right rotation by n in 1...31, from 32-bit funnel shifts.
#define PROT_SMALL(a, n) \
  ((pair_t){((a).lo >> (n)) | ((a).hi << (32 - (n))), ((a).hi >> (n)) | ((a).lo << (32 - (n)))})

INLINE pair_t prot24(pair_t a) { return PROT_SMALL(a, 24); }
INLINE pair_t prot16(pair_t a) { return PROT_SMALL(a, 16); }
// Rotation right by 63 is rotation left by 1.
INLINE pair_t prot63(pair_t a) {
  pair_t r;
  r.lo = (a.lo << 1) | (a.hi >> 31);
  r.hi = (a.hi << 1) | (a.lo >> 31);
  return r;
}

#define GPAIR(a, b, c, d, x, y) \
  a = padd(padd(a, b), (x));    \
  d = prot32(pxor(d, a));       \
  c = padd(c, d);               \
  b = prot24(pxor(b, c));       \
  a = padd(padd(a, b), (y));    \
  d = prot16(pxor(d, a));       \
  c = padd(c, d);               \
  b = prot63(pxor(b, c));

// Message words whose low half is zero only touch the high half, with no carry.
INLINE pair_t paddHi(pair_t a, vu32 hi) {
  a.hi += hi;
  return a;
}

#define GPAIR_HI(a, b, c, d, x, y) \
  a = paddHi(padd(a, b), (x));     \
  d = prot32(pxor(d, a));          \
  c = padd(c, d);                  \
  b = prot24(pxor(b, c));          \
  a = paddHi(padd(a, b), (y));     \
  d = prot16(pxor(d, a));          \
  c = padd(c, d);                  \
  b = prot63(pxor(b, c));

INLINE pair_t pairConst(ulong x) {
  pair_t p;
  p.lo = (vu32)((uint)x);
  p.hi = (vu32)((uint)(x >> 32));
  return p;
}

#define PAIR_INIT_V(counter, last)                                                   \
  pair_t v0 = h[0], v1 = h[1], v2 = h[2], v3 = h[3];                                 \
  pair_t v4 = h[4], v5 = h[5], v6 = h[6], v7 = h[7];                                 \
  pair_t v8 = pairConst(B2B_IV[0]), v9 = pairConst(B2B_IV[1]);                       \
  pair_t v10 = pairConst(B2B_IV[2]), v11 = pairConst(B2B_IV[3]);                     \
  pair_t v12 = pairConst(B2B_IV[4] ^ (counter)), v13 = pairConst(B2B_IV[5]);         \
  pair_t v14 = pairConst((last) ? ~B2B_IV[6] : B2B_IV[6]), v15 = pairConst(B2B_IV[7]);

#define PAIR_FINISH_H           \
  h[0] = pxor(h[0], pxor(v0, v8));   \
  h[1] = pxor(h[1], pxor(v1, v9));   \
  h[2] = pxor(h[2], pxor(v2, v10));  \
  h[3] = pxor(h[3], pxor(v3, v11));  \
  h[4] = pxor(h[4], pxor(v4, v12));  \
  h[5] = pxor(h[5], pxor(v5, v13));  \
  h[6] = pxor(h[6], pxor(v6, v14));  \
  h[7] = pxor(h[7], pxor(v7, v15));

// General compression on 32-bit pairs.
INLINE void compress32x32(pair_t h[8], const pair_t m[16], ulong counter, bool last) {
  PAIR_INIT_V(counter, last)
  B2B_TWELVE_ROUNDS(GPAIR, M_ARRAY)
  PAIR_FINISH_H
}

// Compression for blocks whose message words all have a zero low half; mhi holds
// the high halves, the same for every lane.
#define M_HI(i) ((vu32)(mhi[i]))
INLINE void compress32x32HiOnly(pair_t h[8], const uint mhi[16], ulong counter, bool last) {
  PAIR_INIT_V(counter, last)
  B2B_TWELVE_ROUNDS(GPAIR_HI, M_HI)
  PAIR_FINISH_H
}

// ---- byte order helpers -------------------------------------------------------------

INLINE uint bswap32(uint x) { return as_uint(as_uchar4(x).s3210); }
INLINE vu32 vbswap32(vu32 x) {
  return ((x & 0xffu) << 24) | ((x & 0xff00u) << 8) | ((x >> 8) & 0xff00u) | (x >> 24);
}
INLINE vu64 vbswap64(vu64 x) {
  return (convert_vu64(vbswap32(convert_vu32(x))) << 32) | convert_vu64(vbswap32(convert_vu32(x >> 32)));
}

// The message word that carries M value v: v's 8 big-endian bytes read little-endian.
INLINE ulong mWord(uint v) { return ((ulong)bswap32(v)) << 32; }
