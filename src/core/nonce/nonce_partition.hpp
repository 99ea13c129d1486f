#pragma once

#include <cstdint>

#include "core/common/error.hpp"

namespace vantorick {

class NoncePartitionError : public Error {
 public:
  using Error::Error;
};

// One device's share of the miner-owned offsets of a job: offsets first...first + maximumOffset.
// The walk over it counts 0...maximumOffset and adds `first`, so a share of the whole 8-byte
// space (2^64 offsets) still fits.
struct NonceShare {
  std::uint64_t first = 0;
  std::uint64_t maximumOffset = 0;

  unsigned __int128 count() const { return static_cast<unsigned __int128>(maximumOffset) + 1; }
  // The job's nonce offset of the walk's offset 0...maximumOffset.
  std::uint64_t offset(std::uint64_t walked) const { return first + walked; }
  friend bool operator==(const NonceShare&, const NonceShare&) = default;
};

inline constexpr int kMaximumPartitionDevices = 16;

// Device `device` of `devices` (1...16) gets a contiguous share of the 8 - extranonce1Bytes
// bytes the pool leaves to the miner (extranonce1Bytes 0...7). The shares are disjoint, cover
// the space together and differ in size by at most one offset.
NonceShare nonceShare(int extranonce1Bytes, int devices, int device);

}  // namespace vantorick
