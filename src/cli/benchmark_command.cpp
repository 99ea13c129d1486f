#include "cli/benchmark_command.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/batch_window.hpp"
#include "cli/build_progress.hpp"
#include "cli/cli_error.hpp"
#include "cli/device_choice.hpp"
#include "cli/execution_options.hpp"
#include "cli/run_configuration.hpp"
#include "cli/solver_tuning_backend.hpp"
#include "cli/usage.hpp"
#include "core/pow/autolykos.hpp"
#include "core/pow/blake2b256.hpp"
#include "core/stats/event_log.hpp"
#include "core/stats/http_server.hpp"
#include "core/stats/number_text.hpp"
#include "core/stats/soc_temperature.hpp"

namespace vantorick {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t kUInt32Max = 4294967295;
constexpr std::int64_t kInt64Max = 9223372036854775807;

std::array<std::uint8_t, 32> benchmarkMessage() {
  static constexpr std::string_view seed = "vantorick-autolykos-v2-benchmark";
  return Blake2b256::hash(
      std::span(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
}

class BenchmarkError : public Error {
 public:
  using Error::Error;
};

// 2^240 - 1: the top 16 bits clear, every other bit set.
constexpr UInt256 kVerificationTarget(UInt256::Limbs{0x0000FFFFu, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u,
                                                     ~0u});

void applyPrefetchStatus(MinerSnapshot& snapshot,
                         const std::optional<DatasetPrefetchStatus>& status) {
  if (!status) {
    snapshot.prefetchHeight.reset();
    snapshot.prefetchBuildSeconds.reset();
    snapshot.prefetchError.reset();
    snapshot.prefetchProgress = 0;
    return;
  }
  snapshot.prefetchHeight = status->height;
  snapshot.prefetchProgress = status->progress();
  snapshot.prefetchBuildSeconds = status->seconds;
  snapshot.prefetchError = status->errorDescription;
}

// The running benchmark: everything the loop touches, owned by the command's thread.
class BenchmarkRun {
 public:
  BenchmarkRun(const BenchmarkSettings& settings, const CLITuningResolution& tuning, CommandIO& io,
               const BenchmarkThermalSource& thermal, HTTPListener listener)
      : settings_(settings),
        listener_(std::move(listener)),
        tuning_(tuning),
        thermal_(thermal),
        config_(tuning.resolved.configuration),
        io_(io),
        terminal_(&io.out == &std::cout ? standardOutputTerminal() : TerminalInfo{}),
        buildProgress_(io.out, io.err, terminal_, !settings.json),
        message_(benchmarkMessage()) {}

  void run() {
    solver_ = MetalAutolykosSolver::create(
        settings_.device ? settings_.device : MetalAutolykosSolver::systemDefaultDevice(),
        solverConfiguration(config_, {settings_.datasetKernel, settings_.datasetScheduling,
                                      settings_.searchKernel}));

    store_ = std::make_shared<StatisticsStore>(
        MinerMode::benchmark, std::string(text(settings_.profile)), nlohmann::json(solver_->info()),
        tuning_.mode, nlohmann::json(tuning_.resolved));
    EventLogIO eventLogIO;
    eventLogIO.dropped = [store = store_] { store->recordEventLogDropped(); };
    events_ = std::make_unique<JSONLEventWriter>(settings_.statsFile, io_.err, eventLogIO);
    StatisticsHTTPServerOptions serverOptions;
    serverOptions.devices = [] { return nlohmann::json(MetalAutolykosSolver::devices()); };
    serverOptions.diagnostics = &io_.err;
    server_ = std::make_unique<StatisticsHTTPServer>(store_, serverOptions);
    server_->start(std::move(listener_));

    sessionID_ = store_->snapshot().sessionID;
    write("session_started", sessionFields());
    try {
      activate(settings_.height);
      warmUp();
      if (settings_.prebuild == "on") startPrefetch(settings_.height + 1);
      loop();
    } catch (const std::exception& error) {
      // A failed run still ends its session in the log.
      fail(error.what());
      throw;
    }
    finish();
  }

  ~BenchmarkRun() {
    if (server_) server_->stop();
  }

 private:
  std::map<std::string, std::string> sessionFields() const {
    auto fields =
        runConfigurationFields(std::string(text(settings_.profile)), settings_.prebuild, config_,
                               settings_.datasetKernel, settings_.datasetScheduling, tuning_);
    fields["mode"] = "benchmark";
    fields["duration_seconds"] = numberText(settings_.durationSeconds);
    fields["height"] = numberText(settings_.height);
    fields["height_interval_seconds"] = numberText(settings_.heightIntervalSeconds);
    fields["table_size"] =
        settings_.tableSize ? numberText(*settings_.tableSize) : std::string("consensus");
    fields["search_kernel"] = std::string(text(settings_.searchKernel));
    return fields;
  }

  void write(const std::string& type, std::map<std::string, std::string> fields) {
    events_->write(MinerEvent(sessionID_, type, std::move(fields)));
  }

  void setState(MinerState state) {
    store_->update([state](MinerSnapshot& s) { s.state = state; });
  }

  void activate(std::int64_t height) {
    setState(MinerState::buildingDataset);
    const DatasetBuild build =
        solver_->buildDataset(height, settings_.tableSize, false, {}, buildProgress_.handler());
    store_->recordDatasetActivation(datasetActivation(build));
    store_->updateDatasetWork(solver_->datasetWorkMetrics());
    setState(MinerState::searching);
    write("dataset_completed", datasetActivationFields(build, height));
    height_ = height;
    tableSize_ = build.tableSize;
  }

  // The first use of a search kernel may compile it (PoCL builds per work-group size at the
  // first launch): one small search, untimed, so that the timed rate holds no compilation.
  void warmUp() {
    const auto started = Clock::now();
    const std::int64_t nonces = std::min<std::int64_t>(config_.batchNonces, 4096);
    solver_->search(message_, kVerificationTarget, 0, nonces, config_.searchThreadgroupSize);
    warmUpSeconds_ = std::chrono::duration<double>(Clock::now() - started).count();
  }

  void startPrefetch(std::int64_t height) {
    solver_->prefetchDataset(height, settings_.tableSize);
    write("dataset_prefetch_started", {{"height", numberText(height)}});
  }

  void record(const BatchWindowRecord& record) {
    store_->recordBatch(record.nonces, record.gpuSeconds, record.wallSeconds, record.windowSeconds,
                        std::nullopt, MiningRecipient::user);
  }

  void fill(Clock::time_point limit) {
    while (static_cast<std::int64_t>(inFlight_.size()) < config_.searchPipelineDepth &&
           Clock::now() < limit) {
      if (settings_.profile == PerformanceProfile::efficiency) {
        // As in mining: pause, then search on. Skipping the batch instead would end a hot
        // run with no work at all.
        const ThermalState thermal = thermal_();
        if (thermal == ThermalState::critical || thermal == ThermalState::serious) {
          ++thermalPauses_;
          std::this_thread::sleep_for(thermal == ThermalState::critical
                                          ? std::chrono::milliseconds(2000)
                                          : std::chrono::milliseconds(250));
        }
      }
      std::int64_t batch = config_.batchNonces;
      const auto status = solver_->prefetchStatus();
      if (status && !status->finished) batch = std::min(config_.prebuildBatchNonces, batch);
      inFlight_.push_back(solver_->enqueueSearch(message_, kVerificationTarget, offset_, batch,
                                                 config_.searchThreadgroupSize));
      offset_ += static_cast<std::uint64_t>(batch);
    }
  }

  void countDropped(const SearchBatch& batch) {
    if (batch.droppedCandidates <= 0) return;
    store_->recordDroppedCandidates(batch.droppedCandidates);
    if (dropped_ == 0) {
      write("candidates_dropped",
            {{"height", numberText(height_)},
             {"base_nonce", numberText(batch.baseNonce)},
             {"nonce_count", numberText(batch.nonceCount)},
             {"kept", numberText(static_cast<std::int64_t>(batch.candidates.size()))},
             {"dropped", numberText(batch.droppedCandidates)}});
    }
    dropped_ += batch.droppedCandidates;
  }

  void verify(const SearchBatch& batch) {
    for (const std::uint64_t nonce : batch.candidates) {
      std::array<std::uint8_t, 8> bytes{};
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
      const UInt256 hit = AutolykosV2::hit(message_, bytes, height_, tableSize_);
      if (hit < kVerificationTarget) {
        ++verified_;
      } else {
        ++rejected_;
        store_->recordRejectedCandidate();
      }
    }
  }

  void sample() {
    const auto status = solver_->prefetchStatus();
    store_->updateDatasetWork(solver_->datasetWorkMetrics());
    store_->update([&status](MinerSnapshot& s) { applyPrefetchStatus(s, status); });
    const MinerSnapshot snapshot = store_->refresh();
    write("statistics_sample", snapshot.eventFields());
    if (!settings_.json) {
      printStatusLine(snapshot, "verified=" + numberText(verified_), io_.out, terminal_);
    }
  }

  void changeHeight() {
    if (!window_.empty()) record(window_.flush());
    activate(height_ + 1);
    if (height_ < kUInt32Max) startPrefetch(height_ + 1);
    nextHeightChange_ = saturatingAdd(nextHeightChange_, settings_.heightIntervalSeconds);
  }

  void loop() {
    const auto start = Clock::now();
    const auto deadline = saturatingAdd(start, settings_.durationSeconds);
    nextHeightChange_ = settings_.intervalActive()
                            ? saturatingAdd(start, settings_.heightIntervalSeconds)
                            : Clock::time_point::max();
    auto nextSample = Clock::time_point::min();
    for (;;) {
      if (Clock::now() >= deadline && inFlight_.empty()) return;
      fill(std::min(deadline, nextHeightChange_));
      if (inFlight_.empty()) {
        if (!settings_.intervalActive()) return;
        const auto now = Clock::now();
        if (now < nextHeightChange_ || now >= deadline) return;
        changeHeight();
        continue;
      }
      const auto submission = inFlight_.front();
      inFlight_.pop_front();
      const SearchBatch batch = submission->wait();
      fill(std::min(deadline, nextHeightChange_));
      const auto flushed = window_.add(batch, false);
      countDropped(batch);
      verify(batch);
      if (!flushed) continue;
      record(*flushed);
      const auto now = Clock::now();
      if (now < nextSample) continue;
      sample();
      nextSample = now + std::chrono::seconds(1);
    }
  }

  std::map<std::string, std::string> endFields() {
    auto fields = store_->refresh().eventFields();
    fields["verified_candidates"] = numberText(verified_);
    fields["warm_up_seconds"] = numberText(warmUpSeconds_);
    fields["thermal_pauses"] = numberText(thermalPauses_);
    return fields;
  }

  void fail(const std::string& message) {
    // Nothing here may replace the first error with another.
    try {
      solver_->cancelPrefetch(true);
      store_->updateDatasetWork(solver_->datasetWorkMetrics());
    } catch (const std::exception&) {
    }
    store_->update([&message](MinerSnapshot& s) {
      s.state = MinerState::failed;
      s.lastError = message;
    });
    write("error", {{"message", message}});
    write("session_ended", endFields());
    server_->stop();
  }

  void finish() {
    if (!window_.empty()) record(window_.flush());
    solver_->cancelPrefetch(true);
    store_->updateDatasetWork(solver_->datasetWorkMetrics());
    const MinerSnapshot searched = store_->refresh();
    if (searched.nonces == 0) {
      // Never a rate of nothing reported as a result.
      const BenchmarkError error("the benchmark searched no nonces, so it has no rate to report");
      fail(error.what());
      throw error;
    }
    setState(MinerState::stopped);
    write("session_ended", endFields());
    if (settings_.json) {
      io_.out << encodeSnapshot(store_->snapshot()) << '\n';
    } else {
      char rate[64];
      std::snprintf(rate, sizeof rate, "%.2f", store_->snapshot().averageHashrate / 1e6);
      char warmUp[64];
      std::snprintf(warmUp, sizeof warmUp, "%.2f", warmUpSeconds_);
      io_.out << "\nBenchmark complete: " << rate << " MH/s, " << verified_
              << " CPU-verified candidates (timed after compiling the kernels and a " << warmUp
              << " s warm-up search)\n";
    }
    io_.out.flush();
    if (rejected_ > 0) {
      io_.err << "warning: " << rejected_
              << " GPU candidates were not confirmed by the CPU reference\n";
    }
    if (dropped_ > 0) {
      io_.err << "warning: " << dropped_
              << " GPU candidates did not fit the result buffer and were not verified; a smaller "
                 "--batch-nonces keeps every one\n";
    }
    if (thermalPauses_ > 0) {
      io_.err << "warning: the device was hot: the search paused " << thermalPauses_
              << " times, so the rate is throttled\n";
    }
    server_->stop();
  }

  const BenchmarkSettings& settings_;
  HTTPListener listener_;
  const CLITuningResolution& tuning_;
  const BenchmarkThermalSource& thermal_;
  const MetalExecutionConfiguration config_;
  CommandIO& io_;
  const TerminalInfo terminal_;
  BuildProgressPrinter buildProgress_;
  const std::array<std::uint8_t, 32> message_;
  std::shared_ptr<MetalAutolykosSolver> solver_;
  std::shared_ptr<StatisticsStore> store_;
  std::unique_ptr<JSONLEventWriter> events_;
  std::unique_ptr<StatisticsHTTPServer> server_;
  std::string sessionID_;
  std::deque<std::shared_ptr<SearchSubmission>> inFlight_;
  BatchWindow window_;
  std::uint64_t offset_ = 0;
  std::int64_t height_ = 0;
  std::int64_t tableSize_ = 0;
  std::int64_t verified_ = 0;
  std::int64_t rejected_ = 0;
  std::int64_t dropped_ = 0;
  std::int64_t thermalPauses_ = 0;
  double warmUpSeconds_ = 0;
  Clock::time_point nextHeightChange_ = Clock::time_point::max();
};

}  // namespace

Clock::time_point saturatingAdd(Clock::time_point time, std::int64_t seconds) {
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - time);
  if (seconds >= room.count()) return Clock::time_point::max();
  return time + std::chrono::seconds(seconds);
}

BenchmarkSettings parseBenchmarkSettings(const ParsedCommandLine& parsed) {
  validateOptions(benchmarkOptions(), parsed);
  BenchmarkSettings settings;
  settings.durationSeconds = parsed.integerOption("duration", 60, 1, kInt64Max);
  settings.height = parsed.integerOption("height", 614399, 0, kUInt32Max);
  settings.heightIntervalSeconds = parsed.integerOption("height-interval", 0, 0, kInt64Max);
  settings.tableSize = parsed.optionalIntegerOption("table-size", 1, kUInt32Max);
  settings.profile = parseProfile(parsed);
  settings.prebuild = parsed.option("prebuild").value_or("off");
  if (settings.prebuild != "on" && settings.prebuild != "off") {
    throw CLIError::invalidArgument("--prebuild " + settings.prebuild);
  }
  if (settings.intervalActive() && settings.prebuild != "on") {
    throw CLIError::invalidArgument("--height-interval requires --prebuild on");
  }
  if (settings.prebuild == "on") {
    // The last height is built in the background: start + advances + 1.
    const std::int64_t advances = settings.heightAdvances();
    if (advances > kUInt32Max || settings.height + advances + 1 > kUInt32Max) {
      throw CLIError::invalidArgument("benchmark height range including prefetch must fit UInt32");
    }
  }
  settings.datasetKernel = parseDatasetKernel(parsed);
  settings.datasetScheduling = parseDatasetScheduling(parsed);
  settings.searchKernel = parseSearchKernel(parsed);
  settings.statsFile = parsed.option("stats-file");
  settings.apiBind = parsed.option("api-bind").value_or("127.0.0.1:4078");
  settings.json = parsed.hasFlag("json");
  return settings;
}

CLITuningResolution resolveBenchmarkTuning(const ParsedCommandLine& parsed,
                                           const BenchmarkSettings& settings, CommandIO& io) {
  SolverTuningBackend backend({}, settings.device);
  return withSystemTuningEnvironment(backend, [&](TuningEnvironment& environment) {
    return resolveCommandTuning(
        parsed, settings.profile,
        {settings.datasetKernel, settings.datasetScheduling, settings.searchKernel},
        /*forceRefresh=*/false, environment, io.err);
  });
}

void runBenchmark(const ParsedCommandLine& parsed, CommandIO& io, const BenchmarkTuning& tuning,
                  const BenchmarkThermalSource& thermal) {
  BenchmarkSettings settings = parseBenchmarkSettings(parsed);
  parseTuningOptions(parsed, /*forceRefresh=*/false);  // option errors come first
  settings.device = chooseCommandDevice(parsed, io.err);
  // Bound before tuning and any GPU work: a bad or busy address must not wait for minutes.
  HTTPListener listener = HTTPListener::open(settings.apiBind);
  const CLITuningResolution resolution = tuning(parsed, settings, io);
  BenchmarkRun(settings, resolution, io, thermal, std::move(listener)).run();
}

void runBenchmark(const ParsedCommandLine& parsed, CommandIO& io) {
  runBenchmark(parsed, io, resolveBenchmarkTuning, [] { return readThermalState(); });
}

}  // namespace vantorick
