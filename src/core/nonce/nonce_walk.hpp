#pragma once

#include <cstdint>
#include <optional>

namespace vantorick {

// The walk over one job's nonce offsets 0...maximum: from a start offset up to the end of the
// range, then from 0 back up to the start, each offset exactly once.
class NonceWalk {
 public:
  NonceWalk(std::uint64_t maximum, std::uint64_t start);

  struct Batch {
    std::uint64_t offset;
    std::int64_t count;
  };
  // At most `requested` (at least 1) consecutive offsets; none once every offset was taken.
  // A batch never crosses the end of the range.
  std::optional<Batch> next(std::int64_t requested);

  bool exhausted() const { return remaining_ == 0; }
  // Offsets handed out so far; 2^64 - 1 at most.
  std::uint64_t taken() const;
  std::uint64_t start() const { return start_; }

 private:
  std::uint64_t maximum_;
  std::uint64_t start_;
  std::uint64_t offset_;
  unsigned __int128 remaining_;
  unsigned __int128 taken_ = 0;
};

}  // namespace vantorick
