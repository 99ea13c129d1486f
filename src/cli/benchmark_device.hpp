#pragma once

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cli/batch_window.hpp"
#include "cli/benchmark_settings.hpp"
#include "cli/command_tuning.hpp"
#include "core/gpu/solver.hpp"
#include "core/pow/candidate_check.hpp"
#include "core/stats/statistics_store.hpp"

namespace vantorick {

// What a device's run tells the benchmark that owns it. Called from the device's thread.
struct BenchmarkDeviceHooks {
  // An event of this device (the benchmark adds the device's index when it runs several).
  std::function<void(const std::string& type, std::map<std::string, std::string> fields)> write;
  // A dataset became this device's active one (already counted in the device's own store).
  std::function<void(const DatasetActivation& activation)> activated;
  // A window of batches was recorded: the benchmark may sample its statistics.
  std::function<void()> recorded;
  // The foreground build's progress; empty: not shown.
  DatasetBuildProgressHandler buildProgress;
};

// One device of the benchmark: its solver, its statistics and its search loop. Each device
// searches the same message with a nonce range of its own, on a thread of its own.
class BenchmarkDevice {
 public:
  using Clock = std::chrono::steady_clock;

  BenchmarkDevice(std::size_t index, std::optional<gpu::Device> device,
                  const BenchmarkSettings& settings, CLITuningResolution tuning,
                  const BenchmarkThermalSource& thermal, std::uint64_t firstNonce);

  // Creates the solver and the device's statistics on the calling thread; its errors are kept
  // (error()) and rethrown by rethrow().
  void create(const BenchmarkSolverFactory& factory);

  // Builds the first dataset and warms up, waits at `start` for every other device, then
  // searches until the deadline. Never throws: a failure is kept and the device leaves `start`.
  void run(std::barrier<>& start, const BenchmarkDeviceHooks& hooks);

  // Reads the solver's prefetch state and work counters into the device's statistics; any
  // thread. A device that failed keeps the figures it had.
  void refresh();

  std::size_t index() const { return index_; }
  const std::string& name() const { return name_; }
  const CLITuningResolution& tuning() const { return tuning_; }
  const std::shared_ptr<MetalAutolykosSolver>& solver() const { return solver_; }
  const std::shared_ptr<StatisticsStore>& store() const { return store_; }
  bool failed() const { return failed_; }
  const std::string& errorText() const { return errorText_; }
  [[noreturn]] void rethrow() const { std::rethrow_exception(error_); }
  std::int64_t verified() const { return verified_; }
  std::int64_t rejected() const { return rejected_; }
  std::int64_t dropped() const { return dropped_; }
  std::int64_t thermalPauses() const { return thermalPauses_; }
  double warmUpSeconds() const { return warmUpSeconds_; }
  // The nonces the device searched, [first, end): its range starts at the first, and it
  // searched every nonce up to the end. After run() returned.
  std::uint64_t firstNonce() const { return firstSearched_; }
  std::uint64_t endNonce() const { return endSearched_; }

 private:
  void fail(std::exception_ptr error);
  void setState(MinerState state);
  void activate(std::int64_t height);
  void warmUp();
  void startPrefetch(std::int64_t height);
  void record(const BatchWindowRecord& record);
  void fill(Clock::time_point limit);
  void countDropped(const SearchBatch& batch);
  void verify(const SearchBatch& batch);
  void searched(const SearchBatch& batch);
  void changeHeight();
  void loop();
  void finish();

  const std::size_t index_;
  const std::optional<gpu::Device> device_;
  const std::string name_;
  const BenchmarkSettings& settings_;
  const CLITuningResolution tuning_;
  const BenchmarkThermalSource& thermal_;
  const MetalExecutionConfiguration config_;
  const std::array<std::uint8_t, 32> message_;
  const BenchmarkDeviceHooks* hooks_ = nullptr;
  std::shared_ptr<MetalAutolykosSolver> solver_;
  std::shared_ptr<StatisticsStore> store_;
  // Written once by the device's thread before failed_ is set.
  std::exception_ptr error_;
  std::string errorText_;
  std::atomic<bool> failed_ = false;
  std::deque<std::shared_ptr<SearchSubmission>> inFlight_;
  BatchWindow window_;
  std::uint64_t offset_;
  std::uint64_t firstSearched_ = 0;
  std::uint64_t endSearched_ = 0;
  std::int64_t height_ = 0;
  std::int64_t tableSize_ = 0;
  const CandidateCheck check_;
  // Read by the thread that samples while this device searches.
  std::atomic<std::int64_t> verified_ = 0;
  std::atomic<std::int64_t> rejected_ = 0;
  std::atomic<std::int64_t> dropped_ = 0;
  std::atomic<std::int64_t> thermalPauses_ = 0;
  std::atomic<double> warmUpSeconds_ = 0;
  Clock::time_point nextHeightChange_ = Clock::time_point::max();
};

// The benchmark's message: the same for every run and every device.
std::array<std::uint8_t, 32> benchmarkMessage();

// The CPU check of the benchmark's candidates: 2^240 - 1.
const UInt256& benchmarkVerificationTarget();

}  // namespace vantorick
