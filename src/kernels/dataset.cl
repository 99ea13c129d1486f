// The four dataset-build kernels. Each computes element j of the dataset of a height:
// Blake2b-256 of j (4 bytes big-endian) || height (4 bytes big-endian) || M, top byte cleared.
// They differ only in how they do 64-bit arithmetic and where M comes from; all give the
// same bytes. A build that is being cancelled sets abortFlag, so that the work-items of its
// commands still in flight return at once (a command's result is then discarded by the host).
// `dataset` holds the elements from bufferFirst on: a dataset split over several buffers is
// built one buffer at a time.

// Block 0 word 0 carries the big-endian index and height.
INLINE vu64 firstWord(vu32 index, uint height) {
  return convert_vu64(vbswap32(index)) | ((ulong)bswap32(height) << 32);
}

INLINE void initialChain64(vu64 h[8]) {
  h[0] = (vu64)(B2B_H0);
  for (int i = 1; i < 8; ++i) h[i] = (vu64)(B2B_IV[i]);
}

INLINE void initialChainPair(pair_t h[8]) {
  h[0] = pairConst(B2B_H0);
  for (int i = 1; i < 8; ++i) h[i] = pairConst(B2B_IV[i]);
}

// Block 0 through the general pair compression (M generated).
INLINE void firstBlockPair(pair_t h[8], vu32 index, uint height) {
  pair_t m[16];
  m[0] = pairFrom(firstWord(index, height));
  for (int w = 1; w < 16; ++w) m[w] = pairConst(mWord(w - 1));
  compress32x32(h, m, 128, false);
}

// Digest words (big-endian 32-bit, word 0 first) with the top byte cleared, stored at
// each active lane's element. Elements start at 32-byte multiples of the buffer, so two
// 128-bit stores write one (on NVIDIA a uint pointer's vstore4 is split into eight).
INLINE void storeElement(__global uint4* dataset, const vu64 digest[4], vu32 index, ulong first,
                         ulong count, uint tableSize, uint bufferFirst) {
  uint words[8][LANES];
  for (int w = 0; w < 4; ++w) {
    vu32 low = vbswap32(convert_vu32(digest[w]));
    vu32 high = vbswap32(convert_vu32(digest[w] >> 32));
    if (w == 0) low &= 0x00ffffffu;
    VSTORE_U32(low, words[2 * w]);
    VSTORE_U32(high, words[2 * w + 1]);
  }
  uint indexes[LANES];
  VSTORE_U32(index, indexes);
  for (int l = 0; l < LANES; ++l) {
    if (first + (ulong)l >= count || indexes[l] >= tableSize) continue;
    __global uint4* out = dataset + (ulong)(indexes[l] - bufferFirst) * 2;
    out[0] = (uint4)(words[0][l], words[1][l], words[2][l], words[3][l]);
    out[1] = (uint4)(words[4][l], words[5][l], words[6][l], words[7][l]);
  }
}

INLINE void pairDigest(const pair_t h[8], vu64 digest[4]) {
  for (int i = 0; i < 4; ++i) digest[i] = pairTo(h[i]);
}

// 64-bit words; M generated from the position.
INLINE void datasetHash(vu32 index, uint height, vu64 digest[4]) {
  vu64 h[8];
  vu64 m[16];
  initialChain64(h);
  m[0] = firstWord(index, height);
  for (int w = 1; w < 16; ++w) m[w] = (vu64)(mWord(w - 1));
  compress(h, m, 128, false);
  for (uint b = 1; b < 64; ++b) {
    for (uint w = 0; w < 16; ++w) m[w] = (vu64)(mWord(16 * b + w - 1));
    compress(h, m, 128 * (b + 1), false);
  }
  m[0] = (vu64)(mWord(1023));
  for (int w = 1; w < 16; ++w) m[w] = (vu64)(0);
  compress(h, m, 8200, true);
  for (int i = 0; i < 4; ++i) digest[i] = h[i];
}

// 32-bit pairs; M read from the buffer.
INLINE void datasetHashU32Pair(vu32 index, uint height, __global const ulong* autolykosM,
                               vu64 digest[4]) {
  pair_t h[8];
  pair_t m[16];
  initialChainPair(h);
  m[0] = pairFrom(firstWord(index, height));
  for (int w = 1; w < 16; ++w) m[w] = pairConst(autolykosM[w - 1]);
  compress32x32(h, m, 128, false);
  for (uint b = 1; b < 64; ++b) {
    for (uint w = 0; w < 16; ++w) m[w] = pairConst(autolykosM[16 * b + w - 1]);
    compress32x32(h, m, 128 * (b + 1), false);
  }
  m[0] = pairConst(autolykosM[1023]);
  for (int w = 1; w < 16; ++w) m[w] = pairConst(0);
  compress32x32(h, m, 8200, true);
  pairDigest(h, digest);
}

// 32-bit pairs; M generated, blocks 1 to 64 through the high-half-only compression.
INLINE void datasetHashU32PairInlineM(vu32 index, uint height, vu64 digest[4]) {
  pair_t h[8];
  uint mhi[16];
  initialChainPair(h);
  firstBlockPair(h, index, height);
  for (uint b = 1; b < 64; ++b) {
    for (uint w = 0; w < 16; ++w) mhi[w] = bswap32(16 * b + w - 1);
    compress32x32HiOnly(h, mhi, 128 * (b + 1), false);
  }
  mhi[0] = bswap32(1023u);
  for (int w = 1; w < 16; ++w) mhi[w] = 0;
  compress32x32HiOnly(h, mhi, 8200, true);
  pairDigest(h, digest);
}

// 32-bit pairs; the M blocks are compressed inline with each message word formed as a
// scalar from its position, and the final block has its constants folded in.
#define M_POSITION(i) ((vu32)(bswap32(base + (i))))
#define M_FINAL(i) ((vu32)((i) == 0 ? 0xff030000u : 0u))
INLINE void datasetHashU32PairScalarM(vu32 index, uint height, vu64 digest[4]) {
  pair_t h[8];
  initialChainPair(h);
  firstBlockPair(h, index, height);
  for (uint b = 1; b < 64; ++b) {
    const uint base = 16 * b - 1;
    PAIR_INIT_V((ulong)(128 * (b + 1)), false)
    B2B_TWELVE_ROUNDS(GPAIR_HI, M_POSITION)
    PAIR_FINISH_H
  }
  {
    PAIR_INIT_V(8200UL, true)
    B2B_TWELVE_ROUNDS(GPAIR_HI, M_FINAL)
    PAIR_FINISH_H
  }
  pairDigest(h, digest);
}

#define DATASET_KERNEL(NAME, HASH_CALL)                                                        \
  __kernel void NAME(__global uint4* dataset, uint height, uint tableSize, uint startIndex,     \
                     __global const ulong* autolykosM,                                          \
                     volatile __global const uint* abortFlag, uint bufferFirst, ulong count) {  \
    const ulong first = (ulong)get_global_id(0) * LANES;                                       \
    if (first >= count || abortFlag[0] != 0) return;                                           \
    const vu32 index = (vu32)(startIndex + (uint)first) + LANE_OFFSETS;                        \
    vu64 digest[4];                                                                            \
    HASH_CALL;                                                                                 \
    storeElement(dataset, digest, index, first, count, tableSize, bufferFirst);                \
  }

#if DATASET_BUFFERS == 1
DATASET_KERNEL(buildDataset, datasetHash(index, height, digest))
DATASET_KERNEL(buildDatasetU32Pair, datasetHashU32Pair(index, height, autolykosM, digest))
DATASET_KERNEL(buildDatasetU32PairInlineM, datasetHashU32PairInlineM(index, height, digest))
DATASET_KERNEL(buildDatasetU32PairScalarM, datasetHashU32PairScalarM(index, height, digest))
#endif
