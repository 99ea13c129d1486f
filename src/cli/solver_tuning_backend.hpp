#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "cli/tuning_backend.hpp"
#include "core/gpu/solver.hpp"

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

// Measurements on real solvers of one device, the system's default unless one is given. The
// only tuning code that knows the solver.
class SolverTuningBackend : public TuningBackend {
 public:
  explicit SolverTuningBackend(MeasurementSizes sizes = {},
                               std::optional<gpu::Device> device = std::nullopt)
      : sizes_(sizes), device_(std::move(device)) {}

  MetalDeviceInfo probe(const WorkloadKernels& kernels) override;
  double measure(AutotuneMeasurement kind, const MeasurementRequest& request) override;

 private:
  std::shared_ptr<MetalAutolykosSolver> makeSolver(const MetalExecutionConfiguration& c,
                                                   const WorkloadKernels& k) const;

  MeasurementSizes sizes_;
  std::optional<gpu::Device> device_;
};

}  // namespace vantorick
