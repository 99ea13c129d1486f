#pragma once

#include <functional>
#include <vector>

#include "cli/command_tuning.hpp"
#include "cli/live_autotuner.hpp"

namespace vantorick::testing_support {

// A clock that moves only when told to.
class ManualClock : public TuningClock {
 public:
  std::chrono::system_clock::time_point now() override { return now_; }
  double uptime() override { return uptime_; }
  void advance(double seconds) {
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(seconds));
    uptime_ += seconds;
  }

 private:
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1714564800)};
  double uptime_ = 5000;
};

class SetThermal : public ThermalSource {
 public:
  ThermalState current() override { return state; }
  ThermalState state = ThermalState::nominal;
};

// A GPU whose measurements are a function of the configuration. Every measurement runs the
// safety check, records its request, then moves the clock on.
class ScriptedBackend : public TuningBackend {
 public:
  struct Call {
    AutotuneMeasurement kind;
    MetalExecutionConfiguration configuration;
  };

  explicit ScriptedBackend(ManualClock& clock) : clock_(clock) {
    device.name = "Scripted GPU";
    device.architectureName = "scripted1";
    device.searchThreadExecutionWidth = 32;
    device.buildThreadExecutionWidth = 32;
    device.searchPipelineMaxThreads = 1024;
    device.buildPipelineMaxThreads = 1024;
  }

  MetalDeviceInfo probe(const WorkloadKernels& kernels) override {
    probedWith.push_back(kernels);
    if (probeFailure) throw *probeFailure;
    return device;
  }

  double measure(AutotuneMeasurement kind, const MeasurementRequest& request) override {
    request.safetyCheck();
    calls.push_back({kind, request.configuration});
    if (beforeScore) beforeScore(calls.size());
    clock_.advance(secondsPerMeasurement);
    return score(kind, request.configuration);
  }

  MetalDeviceInfo device;
  std::optional<std::runtime_error> probeFailure;
  std::vector<WorkloadKernels> probedWith;
  std::vector<Call> calls;
  double secondsPerMeasurement = 1;
  // Larger batches and deeper pipelines score higher by default.
  std::function<double(AutotuneMeasurement, const MetalExecutionConfiguration&)> score =
      [](AutotuneMeasurement, const MetalExecutionConfiguration& c) {
        return static_cast<double>(c.batchNonces + c.searchPipelineDepth);
      };
  // Runs after the n-th measurement (1-based) is recorded; may throw or change state.
  std::function<void(std::size_t)> beforeScore;

 private:
  ManualClock& clock_;
};

// Everything a tuning resolution touches, with a fixed environment and program digest.
struct FakeTuningMachine {
  ManualClock clock;
  SetThermal thermal;
  ScriptedBackend backend{clock};
  std::map<std::string, std::string> variables{{"HOME", "/home/tester"}};
  std::optional<std::string> digest = std::string(64, 'd');
  TuningEnvironment environment{backend, clock, thermal,
                                [this](const char* name) -> std::optional<std::string> {
                                  const auto it = variables.find(name);
                                  if (it == variables.end()) return std::nullopt;
                                  return it->second;
                                },
                                [this] { return digest; }};
};

}  // namespace vantorick::testing_support
