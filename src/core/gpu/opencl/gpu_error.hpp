#pragma once

#include <cstdint>
#include <string>

#include "core/common/error.hpp"

namespace vantorick::gpu {

// A failure of the GPU layer. The solver turns these into its own errors; the description
// names the failing operation and the driver's status.
class GPUError : public Error {
 public:
  enum class Kind {
    unavailable,    // no context or queue could be made on the device
    allocation,     // the device refused memory
    build,          // the kernel library did not compile; the description holds the log
    missingKernel,  // the library has no kernel of that name
    failed,         // any other call that failed
  };

  GPUError(Kind kind, std::string description, std::uint64_t bytes = 0)
      : Error(std::move(description)), kind_(kind), bytes_(bytes) {}
  Kind kind() const { return kind_; }
  // Bytes asked for, with `allocation`.
  std::uint64_t bytes() const { return bytes_; }

 private:
  Kind kind_;
  std::uint64_t bytes_;
};

}  // namespace vantorick::gpu
