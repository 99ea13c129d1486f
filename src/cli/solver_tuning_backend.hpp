#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "cli/tuning_backend.hpp"
#include "core/gpu/solver.hpp"
#include "core/pow/uint256.hpp"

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

// Tests only: changes what the device gave before it is compared with the CPU reference, as
// a faulty kernel would: the dataset elements read back, the candidates of the hit search.
struct DeviceResultFault {
  std::function<void(std::vector<UInt256>& elements)> elements;
  std::function<void(std::vector<std::uint64_t>& candidates)> candidates;
};

// The solver settings of a resolved configuration and the kernels it was resolved for.
SolverConfiguration solverConfiguration(const MetalExecutionConfiguration& c,
                                        const WorkloadKernels& kernels);

// Measurements on real solvers of one device, the system's default unless one is given. The
// only tuning code that knows the solver.
class SolverTuningBackend : public TuningBackend {
 public:
  explicit SolverTuningBackend(MeasurementSizes sizes = {},
                               std::optional<gpu::Device> device = std::nullopt,
                               DeviceResultFault fault = {})
      : sizes_(sizes), device_(std::move(device)), fault_(std::move(fault)) {}

  // The solvers' programs come from, and go to, `cache`.
  void setProgramCache(std::shared_ptr<gpu::ProgramBinaryCache> cache) {
    programCache_ = std::move(cache);
  }

  MetalDeviceInfo probe(const WorkloadKernels& kernels) override;
  double measure(AutotuneMeasurement kind, const MeasurementRequest& request) override;

 private:
  std::shared_ptr<MetalAutolykosSolver> makeSolver(const MetalExecutionConfiguration& c,
                                                   const WorkloadKernels& k) const;

  MeasurementSizes sizes_;
  std::optional<gpu::Device> device_;
  DeviceResultFault fault_;
  std::shared_ptr<gpu::ProgramBinaryCache> programCache_;
};

}  // namespace vantorick
