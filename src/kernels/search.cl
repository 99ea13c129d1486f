// The two search kernels: each work-item takes LANES consecutive nonces from baseNonce.
// resultCount[0] counts the candidates found; resultCount[1] the nonces left unsearched because
// abortFlag was up when their work-item started (the host raises it to drop a dead job's
// queued batches: work-groups that start afterwards skip their nonces).

typedef struct {
  ulong reciprocal64;
  uint reciprocal32;
  uint padding;
} SearchModuloParameters;

// x mod N with a floor reciprocal: one correction step suffices; N = 1 gives 0.
INLINE vu64 modulo64(vu64 x, uint tableSize, ulong reciprocal) {
  if (tableSize == 1) return (vu64)(0);
  const vu64 q = mul_hi(x, (vu64)(reciprocal));
  vu64 r = x - q * (vu64)(tableSize);
  return r - ((vu64)(tableSize) & MASK64(r >= (vu64)(tableSize)));
}

INLINE vu32 modulo32(vu32 x, uint tableSize, uint reciprocal) {
  if (tableSize == 1) return (vu32)(0);
  const vu32 q = convert_vu32((convert_vu64(x) * (vu64)(reciprocal)) >> 32);
  vu32 r = x - q * (vu32)(tableSize);
  return r - ((vu32)(tableSize) & MASK32(r >= (vu32)(tableSize)));
}

// Message words as little-endian 64-bit reads of the message bytes.
INLINE ulong messageWord(uint8 message, int w) {
  const uint hi = w == 0 ? message.s0 : w == 1 ? message.s2 : w == 2 ? message.s4 : message.s6;
  const uint lo = w == 0 ? message.s1 : w == 1 ? message.s3 : w == 2 ? message.s5 : message.s7;
  return (ulong)bswap32(hi) | ((ulong)bswap32(lo) << 32);
}

// Big-endian 64-bit words of the message bytes.
INLINE ulong messageBE(uint8 message, int w) {
  const uint hi = w == 0 ? message.s0 : w == 1 ? message.s2 : w == 2 ? message.s4 : message.s6;
  const uint lo = w == 0 ? message.s1 : w == 1 ? message.s3 : w == 2 ? message.s5 : message.s7;
  return ((ulong)hi << 32) | lo;
}

// h = Blake2b-256(message || nonce big-endian), 40 bytes.
INLINE void searchMessageNonce(uint8 message, vu64 nonce, vu64 h[4]) {
  vu64 m[16];
  for (int w = 0; w < 4; ++w) m[w] = (vu64)(messageWord(message, w));
  m[4] = vbswap64(nonce);
  for (int w = 5; w < 16; ++w) m[w] = (vu64)(0);
  blake2b256OneBlock(m, 40, h);
}

// seed = Blake2b-256(element bytes 1..31 || message || nonce big-endian), 71 bytes.
// elementBE holds the element as four big-endian 64-bit words.
INLINE void searchIndexSeed(const vu64 elementBE[4], uint8 message, vu64 nonce, vu64 seed[4]) {
  vu64 stream[9];  // element || message || nonce as big-endian 64-bit words
  for (int w = 0; w < 4; ++w) stream[w] = elementBE[w];
  for (int w = 0; w < 4; ++w) stream[4 + w] = (vu64)(messageBE(message, w));
  stream[8] = nonce;
  vu64 m[16];
  // Dropping the element's first byte shifts the stream left by 8 bits.
  for (int w = 0; w < 8; ++w) m[w] = vbswap64((stream[w] << 8) | (stream[w + 1] >> 56));
  m[8] = vbswap64(stream[8] << 8);
  for (int w = 9; w < 16; ++w) m[w] = (vu64)(0);
  blake2b256OneBlock(m, 71, seed);
}

// The 32 indexes: big-endian 32-bit windows of seed || seed[0..2], reduced mod N.
INLINE void seedIndexes(const vu64 seed[4], uint tableSize, uint reciprocal32, vu32 idx[32]) {
  vu64 be[4];
  for (int w = 0; w < 4; ++w) be[w] = vbswap64(seed[w]);
  // Unrolled so that be[] and idx[] are indexed only with constants.
  UNROLL_ON_GPU
  for (int k = 0; k < 32; ++k) {
    const int w = k / 8, r = k % 8;
    const vu64 window = r == 0 ? be[w] : (be[w] << (8 * r)) | (be[(w + 1) % 4] >> (64 - 8 * r));
    idx[k] = modulo32(convert_vu32(window >> 32), tableSize, reciprocal32);
  }
}

// The dataset layout is fixed when the program is built: DATASET_BUFFERS buffers of
// 2^bufferShift elements each, the last possibly shorter. The common case, one buffer, takes
// one pointer and selects nothing; a split table pays for a selection over the buffers it has
// and no more (the pointers are the same for every work-item, but the choice is per load).
#if DATASET_BUFFERS == 1
#define SPLIT_PARAMS
#define SPLIT_REFS
#else
#define CONCAT_(a, b) a##b
#define CONCAT(a, b) CONCAT_(a, b)
#define SPLIT_PARAMS , uint bufferShift CONCAT(BUFFER_PARAMS_, DATASET_BUFFERS)
#define SPLIT_REFS , bufferShift CONCAT(BUFFER_REFS_, DATASET_BUFFERS)
#endif
#define BUFFER_PARAMS_2 , __global const uint4 *d1
#define BUFFER_PARAMS_3 BUFFER_PARAMS_2, __global const uint4 *d2
#define BUFFER_PARAMS_4 BUFFER_PARAMS_3, __global const uint4 *d3
#define BUFFER_PARAMS_5 BUFFER_PARAMS_4, __global const uint4 *d4
#define BUFFER_PARAMS_6 BUFFER_PARAMS_5, __global const uint4 *d5
#define BUFFER_PARAMS_7 BUFFER_PARAMS_6, __global const uint4 *d6
#define BUFFER_PARAMS_8 BUFFER_PARAMS_7, __global const uint4 *d7
#define BUFFER_REFS_2 , d1
#define BUFFER_REFS_3 BUFFER_REFS_2, d2
#define BUFFER_REFS_4 BUFFER_REFS_3, d3
#define BUFFER_REFS_5 BUFFER_REFS_4, d4
#define BUFFER_REFS_6 BUFFER_REFS_5, d5
#define BUFFER_REFS_7 BUFFER_REFS_6, d6
#define BUFFER_REFS_8 BUFFER_REFS_7, d7
#define DATASET_REFS_WITHOUT_SHIFT dataset CONCAT(BUFFER_REFS_, DATASET_BUFFERS)
#define DATASET_PARAMS __global const uint4 *dataset SPLIT_PARAMS
#define DATASET_REFS dataset SPLIT_REFS

// Element `index` (below 2^32) of the dataset, as two 128-bit words. Elements start at
// 32-byte multiples of buffers OpenCL aligns, and a uint4 pointer says so: NVIDIA's compilers
// turn a vload4 from a uint pointer into four 4-byte loads.
INLINE __global const uint4* elementAddress(DATASET_PARAMS, uint index) {
#if DATASET_BUFFERS == 1
  return dataset + (ulong)index * 2;
#else
  // The host splits only below 2^32 elements a buffer, so the shift is below 32.
  const uint b = index >> bufferShift;
  const uint within = index & ((1u << bufferShift) - 1);
#if LANES > 1
  // A CPU device reads the pointer from a table in its cache rather than go through a chain
  // of selects for each lane; on a GPU the table would live in scratch memory.
  __global const uint4* const bases[DATASET_BUFFERS] = {DATASET_REFS_WITHOUT_SHIFT};
  return bases[b] + (ulong)within * 2;
#else
  __global const uint4* base = dataset;
  base = b == 1 ? d1 : base;
#if DATASET_BUFFERS > 2
  base = b == 2 ? d2 : base;
#endif
#if DATASET_BUFFERS > 3
  base = b == 3 ? d3 : base;
#endif
#if DATASET_BUFFERS > 4
  base = b == 4 ? d4 : base;
#endif
#if DATASET_BUFFERS > 5
  base = b == 5 ? d5 : base;
#endif
#if DATASET_BUFFERS > 6
  base = b == 6 ? d6 : base;
#endif
#if DATASET_BUFFERS > 7
  base = b == 7 ? d7 : base;
#endif
  return base + (ulong)within * 2;
#endif
#endif
}

// Element i as four big-endian 64-bit words, for each lane.
INLINE void loadElementBE(DATASET_PARAMS, vu64 index, vu64 out[4]) {
  ulong indexes[LANES];
  VSTORE_U64(index, indexes);
  ulong words[4][LANES];
  for (int l = 0; l < LANES; ++l) {
    __global const uint4* e = elementAddress(DATASET_REFS, (uint)indexes[l]);
    const uint4 a = e[0];
    const uint4 b = e[1];
    words[0][l] = ((ulong)a.s0 << 32) | a.s1;
    words[1][l] = ((ulong)a.s2 << 32) | a.s3;
    words[2][l] = ((ulong)b.s0 << 32) | b.s1;
    words[3][l] = ((ulong)b.s2 << 32) | b.s3;
  }
  for (int w = 0; w < 4; ++w) out[w] = VLOAD_U64(words[w]);
}

// Adds element `index` to the eight word accumulators a0...a7 of the caller.
#define GATHER_ADD(index)                                                    \
  {                                                                          \
    __global const uint4* e = elementAddress(DATASET_REFS, (index));         \
    const uint4 a = e[0];                                                    \
    const uint4 b = e[1];                                                    \
    a0 += a.s0; a1 += a.s1; a2 += a.s2; a3 += a.s3;                          \
    a4 += b.s0; a5 += b.s1; a6 += b.s2; a7 += b.s3;                          \
  }

// Carries the 64-bit accumulators into eight 32-bit words (word 0 most significant),
// modulo 2^256, and stores them for lane l.
#define GATHER_FINISH(l)                                                     \
  a6 += a7 >> 32; a7 &= 0xffffffffUL;                                        \
  a5 += a6 >> 32; a6 &= 0xffffffffUL;                                        \
  a4 += a5 >> 32; a5 &= 0xffffffffUL;                                        \
  a3 += a4 >> 32; a4 &= 0xffffffffUL;                                        \
  a2 += a3 >> 32; a3 &= 0xffffffffUL;                                        \
  a1 += a2 >> 32; a2 &= 0xffffffffUL;                                        \
  a0 += a1 >> 32; a1 &= 0xffffffffUL;                                        \
  a0 &= 0xffffffffUL;                                                        \
  acc[0][l] = a0; acc[1][l] = a1; acc[2][l] = a2; acc[3][l] = a3;            \
  acc[4][l] = a4; acc[5][l] = a5; acc[6][l] = a6; acc[7][l] = a7;

// GATHER_INDEXES_FIRST forms the 32 indexes before the first load, as the lane loop does,
// at one lane too. The host sets it for CPU devices, which have registers to spare and run
// this form faster; GPUs take the form below.
#ifndef GATHER_INDEXES_FIRST
#define GATHER_INDEXES_FIRST 0
#endif

#if LANES == 1 && !GATHER_INDEXES_FIRST
// The 256-bit sum of the 32 elements the seed selects. On a GPU the 32 loads must not all
// be in flight at once: each holds eight registers until it is added, and a compiler that
// hoists them (unrolled over an array of 32 indexes) uses 135 to 256 registers where this
// uses about 60. So the indexes are formed as the loop reaches them, from the seed's
// big-endian words rotated through four variables, and each pass of the rolled outer loop
// issues GATHER_BATCH loads. Latency is hidden by the waves the saved registers allow; 8
// loads a pass costs 30 more registers on gfx1030.
#define GATHER_BATCH 4
INLINE void gatherSeedSum(DATASET_PARAMS, const vu64 seed[4], uint tableSize, uint reciprocal32,
                          ulong acc[8][LANES]) {
  ulong a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
  ulong w0 = vbswap64(seed[0]), w1 = vbswap64(seed[1]), w2 = vbswap64(seed[2]),
        w3 = vbswap64(seed[3]);
#pragma unroll 1
  for (int pass = 0; pass < 32 / GATHER_BATCH; ++pass) {
#pragma unroll
    for (int r = 0; r < GATHER_BATCH; ++r) {
      const ulong window = r == 0 ? w0 : (w0 << (8 * r)) | (w1 >> (64 - 8 * r));
      GATHER_ADD(modulo32((uint)(window >> 32), tableSize, reciprocal32))
    }
    // The 256-bit seed rotated left by GATHER_BATCH bytes.
    const ulong top = w0;
    w0 = (w0 << (8 * GATHER_BATCH)) | (w1 >> (64 - 8 * GATHER_BATCH));
    w1 = (w1 << (8 * GATHER_BATCH)) | (w2 >> (64 - 8 * GATHER_BATCH));
    w2 = (w2 << (8 * GATHER_BATCH)) | (w3 >> (64 - 8 * GATHER_BATCH));
    w3 = (w3 << (8 * GATHER_BATCH)) | (top >> (64 - 8 * GATHER_BATCH));
  }
  GATHER_FINISH(0)
}
#else
// The 256-bit sum of the 32 elements, lane by lane: a CPU device has registers to spare.
INLINE void gatherSeedSum(DATASET_PARAMS, const vu64 seed[4], uint tableSize, uint reciprocal32,
                          ulong acc[8][LANES]) {
  vu32 idx[32];
  seedIndexes(seed, tableSize, reciprocal32, idx);
  for (int l = 0; l < LANES; ++l) {
    ulong a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
    for (int k = 0; k < 32; ++k) {
      uint lanes[LANES];
      VSTORE_U32(idx[k], lanes);
      GATHER_ADD(lanes[l])
    }
    GATHER_FINISH(l)
  }
}
#endif

// hit = Blake2b-256(sum as 32 big-endian bytes).
INLINE void searchSum(ulong acc[8][LANES], vu64 hit[4]) {
  vu64 m[16];
  for (int w = 0; w < 4; ++w) {
    const vu64 high = VLOAD_U64(acc[2 * w]);
    const vu64 low = VLOAD_U64(acc[2 * w + 1]);
    m[w] = vbswap64((high << 32) | low);
  }
  for (int w = 4; w < 16; ++w) m[w] = (vu64)(0);
  blake2b256OneBlock(m, 32, hit);
}

INLINE void recordNonce(__global ulong* results, volatile __global uint* resultCount, ulong nonce) {
  const uint slot = atomic_inc(resultCount);
  if (slot < 256) results[slot] = nonce;
}

// Steps shared by both kernels: the first index, the seed, the 32 indexes and the sum.
#define SEARCH_PROLOGUE                                                                      \
  const ulong first = (ulong)get_global_id(0) * LANES;                                       \
  if (first >= count) return;                                                                \
  if (abortFlag[0] != 0) {                                                                   \
    atomic_add(resultCount + 1, (uint)min((ulong)LANES, count - first));                     \
    return;                                                                                  \
  }                                                                                          \
  const vu64 nonce = (vu64)(baseNonce + first) + convert_vu64(LANE_OFFSETS);                 \
  vu64 h[4];                                                                                 \
  searchMessageNonce(message, nonce, h);                                                     \
  const vu64 i = modulo64(vbswap64(h[3]), tableSize, modulo.reciprocal64);                   \
  vu64 element[4];                                                                           \
  loadElementBE(DATASET_REFS, i, element);                                                        \
  vu64 seed[4];                                                                              \
  searchIndexSeed(element, message, nonce, seed);                                            \
  ulong acc[8][LANES];                                                                       \
  gatherSeedSum(DATASET_REFS, seed, tableSize, modulo.reciprocal32, acc);                    \
  ulong nonces[LANES];                                                                       \
  VSTORE_U64(nonce, nonces);

__kernel void searchNonces(__global const uint4* dataset, uint8 message, uint8 target,
                           __global ulong* results, volatile __global uint* resultCount,
                           volatile __global const uint* abortFlag, ulong baseNonce,
                           uint tableSize, SearchModuloParameters modulo SPLIT_PARAMS,
                           ulong count) {
  SEARCH_PROLOGUE
  vu64 hit[4];
  searchSum(acc, hit);
  // hit < target as 256-bit numbers, compared as big-endian 64-bit words.
  ulong hw[4][LANES];
  for (int w = 0; w < 4; ++w) VSTORE_U64(vbswap64(hit[w]), hw[w]);
  const ulong t[4] = {((ulong)target.s0 << 32) | target.s1, ((ulong)target.s2 << 32) | target.s3,
                      ((ulong)target.s4 << 32) | target.s5, ((ulong)target.s6 << 32) | target.s7};
  for (int l = 0; l < LANES; ++l) {
    if (first + (ulong)l >= count) break;
    // The first unequal word decides. No early exit, so that the loop unrolls and hw and
    // t are indexed with constants.
    int order = 0;
    UNROLL_ON_GPU
    for (int w = 0; w < 4; ++w) {
      if (order == 0) order = hw[w][l] < t[w] ? -1 : hw[w][l] > t[w] ? 1 : 0;
    }
    if (order < 0) recordNonce(results, resultCount, nonces[l]);
  }
}

__kernel void gatherOnlyNonces(__global const uint4* dataset, uint8 message, uint8 target,
                           __global ulong* results, volatile __global uint* resultCount,
                           volatile __global const uint* abortFlag, ulong baseNonce,
                           uint tableSize, SearchModuloParameters modulo SPLIT_PARAMS,
                           ulong count) {
  SEARCH_PROLOGUE
  const uint t[8] = {target.s0, target.s1, target.s2, target.s3,
                     target.s4, target.s5, target.s6, target.s7};
  for (int l = 0; l < LANES; ++l) {
    if (first + (ulong)l >= count) break;
    bool equal = true;
    for (int w = 0; w < 8; ++w) equal = equal && acc[w][l] == t[w];
    if (equal) recordNonce(results, resultCount, nonces[l]);
  }
}
