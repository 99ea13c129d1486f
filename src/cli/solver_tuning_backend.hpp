#pragma once

#include <cstdint>

#include "cli/tuning_backend.hpp"

namespace vantorick {

// Sizes of the measurement workloads; tests shrink them to fit a CPU device.
struct MeasurementSizes {
  std::int64_t height = 614400;
  std::int64_t activeTableSize = 4194304;
  std::int64_t prefetchActiveTableSize = 1048576;
  std::int64_t prefetchBackgroundTableSize = 4194304;
  std::int64_t overlapBackgroundTableSize = 16777216;
  std::int64_t searchWarmupLimit = 262144;
  std::int64_t overlapSearchWindow = 2097152;
};

// Measurements on real solvers of the system's default device. The only tuning code that
// knows the solver.
class SolverTuningBackend : public TuningBackend {
 public:
  explicit SolverTuningBackend(MeasurementSizes sizes = {}) : sizes_(sizes) {}

  MetalDeviceInfo probe(const WorkloadKernels& kernels) override;
  double measure(AutotuneMeasurement kind, const MeasurementRequest& request) override;

 private:
  MeasurementSizes sizes_;
};

}  // namespace vantorick
