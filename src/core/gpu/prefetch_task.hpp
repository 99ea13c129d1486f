#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/gpu/kernels.hpp"
#include "core/gpu/solver.hpp"

namespace vantorick {

// One background build. `slot`, `abortFlag` and `started` are fixed; every other field is
// read and written under the solver's state lock.
struct PrefetchTask {
  std::shared_ptr<DatasetSlot> slot;
  std::shared_ptr<AbortFlag> abortFlag;
  std::chrono::steady_clock::time_point started;
  std::int64_t completedElements = 0;
  bool finished = false;
  bool cancelled = false;
  bool discarded = false;
  std::optional<std::string> failure;  // description of the error that ended the task
};

}  // namespace vantorick
