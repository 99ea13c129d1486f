#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "cli/tuning_backend.hpp"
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

// Measurements on real solvers of the system's default device. The only tuning code that
// knows the solver.
class SolverTuningBackend : public TuningBackend {
 public:
  explicit SolverTuningBackend(MeasurementSizes sizes = {}, DeviceResultFault fault = {})
      : sizes_(sizes), fault_(std::move(fault)) {}

  MetalDeviceInfo probe(const WorkloadKernels& kernels) override;
  double measure(AutotuneMeasurement kind, const MeasurementRequest& request) override;

 private:
  MeasurementSizes sizes_;
  DeviceResultFault fault_;
};

}  // namespace vantorick
