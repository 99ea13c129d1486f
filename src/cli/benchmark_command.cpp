/*
 * Runs the benchmark command from its options to the final report. The options are checked first,
 * then the devices are chosen, the statistics address is bound and each device is tuned in turn;
 * after that a BenchmarkRun creates the solvers and searches on one thread per device. The device
 * threads call back through hooks, which add up the statistics, write events and print samples
 * under two mutexes. A device that fails does not stop the run while another has a result; when
 * none has, the first failure is thrown to the caller.
 */
#include "cli/benchmark_command.hpp"

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/batch_window.hpp"
#include "cli/benchmark_device.hpp"
#include "cli/build_progress.hpp"
#include "cli/cli_error.hpp"
#include "cli/device_choice.hpp"
#include "cli/execution_options.hpp"
#include "cli/run_configuration.hpp"
#include "cli/solver_tuning_backend.hpp"
#include "cli/usage.hpp"
#include "core/common/number_text.hpp"
#include "core/common/thread_name.hpp"
#include "core/nonce/nonce_partition.hpp"
#include "core/stats/api_access.hpp"
#include "core/stats/event_log.hpp"
#include "core/stats/http_server.hpp"
#include "core/stats/json_text.hpp"
#include "core/stats/soc_temperature.hpp"

namespace vantorick {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t kUInt32Max = 4294967295;
constexpr std::int64_t kInt64Max = 9223372036854775807;

// Nonces per second as millions with two decimals: 123456789 becomes 123.46.
std::string megahashes(double rate) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", rate / 1e6);
  return text;
}

std::string secondsText(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return text;
}

// The running benchmark: the devices, each searching on a thread of its own, and what they
// share (statistics, event log, endpoint, output). With one device its statistics are the
// run's; with several, the run's are their totals.
class BenchmarkRun {
 public:
  // Keeps references to settings and io, so both must outlive the run. The count for several_ is
  // read from the member devices_, which is declared before it, because the parameter has been
  // moved from by then. Output to a stream other than std::cout is treated as not being a
  // terminal, and JSON output turns the build progress off.
  BenchmarkRun(const BenchmarkSettings& settings,
               std::vector<std::unique_ptr<BenchmarkDevice>> devices, CommandIO& io,
               HTTPListener listener)
      : settings_(settings),
        devices_(std::move(devices)),
        several_(devices_.size() > 1),
        listener_(std::move(listener)),
        io_(io),
        terminal_(&io.out == &std::cout ? standardOutputTerminal() : TerminalInfo{}),
        buildProgress_(io.out, io.err, terminal_, !settings.json) {}

  // Creates the solvers, then opens the log and the endpoint, and finally searches and reports.
  // Devices that fail at creation are left out of the search but stay in devices_ for the report.
  void run(const BenchmarkSolverFactory& solvers) {
    std::vector<BenchmarkDevice*> created;
    for (auto& device : devices_) {
      device->create(solvers);
      if (!device->failed()) created.push_back(device.get());
    }
    // Nothing started yet: no session to end.
    if (created.empty()) devices_.front()->rethrow();
    // The first device that was created stands for the run where one value is needed: the tuning
    // in the session fields and the build progress.
    lead_ = created.front();
    // With several devices the run needs a store of its own, which total fills from theirs. With
    // one, the device's store is shared directly and no summing is needed.
    store_ = several_ ? std::make_shared<StatisticsStore>(
                            MinerMode::benchmark, std::string(text(settings_.profile)),
                            nlohmann::json(lead_->solver()->info()), lead_->tuning().mode,
                            nlohmann::json(lead_->tuning().resolved))
                      : lead_->store();
    EventLogIO eventLogIO;
    // Captures the shared pointer by value, so the callback keeps the store alive without
    // depending on this object.
    eventLogIO.dropped = [store = store_] { store->recordEventLogDropped(); };
    events_ = std::make_unique<JSONLEventWriter>(settings_.statsFile, io_.err, eventLogIO);
    StatisticsHTTPServerOptions serverOptions;
    serverOptions.devices = [] { return deviceListingDocument(); };
    serverOptions.diagnostics = &io_.err;
    serverOptions.token = settings_.apiToken;
    server_ = std::make_unique<StatisticsHTTPServer>(store_, serverOptions);
    // Hands over the socket that was opened before tuning, so clients are served from here on,
    // before the search starts.
    server_->start(std::move(listener_));

    sessionID_ = store_->snapshot().sessionID;
    write("session_started", sessionFields());
    searchTogether(created);
    finish();
  }

  // Covers an exception that leaves run early. On the normal paths finish or fail has already
  // stopped the server, so stop is called a second time here.
  ~BenchmarkRun() {
    if (server_) server_->stop();
  }

 private:
  // Describes the session for its opening event. It reads lead_, so it can be called only after
  // run has set it. The device list also names devices that failed at creation, for example 0,2.
  std::map<std::string, std::string> sessionFields() const {
    auto fields =
        runConfigurationFields(std::string(text(settings_.profile)), settings_.prebuild,
                               lead_->tuning().resolved.configuration, settings_.datasetKernel,
                               settings_.datasetScheduling, lead_->tuning());
    fields["mode"] = "benchmark";
    fields["duration_seconds"] = numberText(settings_.durationSeconds);
    fields["height"] = numberText(settings_.height);
    fields["height_interval_seconds"] = numberText(settings_.heightIntervalSeconds);
    fields["table_size"] =
        settings_.tableSize ? numberText(*settings_.tableSize) : std::string("consensus");
    fields["search_kernel"] = std::string(text(settings_.searchKernel));
    if (several_) {
      std::string indices;
      for (const auto& device : devices_) {
        indices += (indices.empty() ? "" : ",") + numberText(device->index());
      }
      fields["devices"] = indices;
    }
    return fields;
  }

  void write(const std::string& type, std::map<std::string, std::string> fields) {
    events_->write(MinerEvent(sessionID_, type, std::move(fields)));
  }

  // Adds the device index when there are several devices, so that their events can be told apart
  // in the shared log.
  void writeOf(const BenchmarkDevice& device, const std::string& type,
               std::map<std::string, std::string> fields) {
    if (several_) fields["device"] = numberText(device.index());
    write(type, std::move(fields));
  }

  // Runs the search on one thread per created device and returns when the last has ended. Creation
  // failures are written here because the event log did not exist yet when they happened.
  void searchTogether(const std::vector<BenchmarkDevice*>& created) {
    for (const auto& device : devices_) {
      if (device->failed()) writeOf(*device, "error", {{"message", device->errorText()}});
    }
    // Sized once and not resized afterwards: the threads hold references to its elements.
    std::vector<BenchmarkDeviceHooks> hooks(created.size());
    // Counts the created devices alone. A failed device has no thread to arrive at the barrier,
    // and counting it would leave the others waiting.
    std::barrier start(static_cast<std::ptrdiff_t>(created.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < created.size(); ++i) {
      BenchmarkDevice* device = created[i];
      hooks[i].write = [this, device](const std::string& type,
                                      std::map<std::string, std::string> fields) {
        writeOf(*device, type, std::move(fields));
      };
      // With one device store_ is that device's own store, so there is nothing to carry over. With
      // several, the activation is recorded in the run's store and the totals are brought up to
      // date at once, without waiting for the next sample.
      hooks[i].activated = [this](const DatasetActivation& activation) {
        if (!several_) return;
        std::lock_guard lock(sampleMutex_);
        store_->recordDatasetActivation(activation);
        total(false);
      };
      // Runs on the device's thread; sample itself limits how often something is written.
      hooks[i].recorded = [this] { sample(); };
      // Builds run in parallel: one device's progress stands for them all. A height change
      // rebuilds while the other devices print their samples.
      if (device == lead_) {
        hooks[i].buildProgress = [this](const DatasetBuildProgress& progress) {
          std::lock_guard lock(outputMutex_);
          buildProgress_(progress);
        };
      }
      threads.emplace_back([device, &start, &hook = hooks[i]] {
        nameThisThread("bench-" + std::to_string(device->index()));
        device->run(start, hook);
      });
    }
    // The barrier, the hooks and the captured references live in this function, so it must not
    // return before the threads have ended.
    for (auto& thread : threads) thread.join();
  }

  // The devices' figures summed into the run's statistics (several devices only). The final
  // total counts only the devices that produced a result.
  void total(bool final) {
    // Callers hold sampleMutex_, since two totals at once could store an older sum over a newer
    // one. Nonces and rates are added, while search time is the longest: 300 nonces in 10 s and
    // 360 in 12 s give 660 in 12 s.
    MinerSnapshot sum;
    DatasetWorkMetrics work;
    bool searching = false, building = false;
    for (const auto& device : devices_) {
      if (!device->store() || (final && device->failed())) continue;
      const MinerSnapshot s = device->store()->snapshot();
      sum.nonces += s.nonces;
      sum.gpuSeconds += s.gpuSeconds;
      // The devices search at the same time: the run searched as long as the longest.
      sum.searchSeconds = std::max(sum.searchSeconds, s.searchSeconds);
      sum.hashrate += s.hashrate;
      sum.averageHashrate += s.averageHashrate;
      sum.rejectedCandidates += s.rejectedCandidates;
      sum.droppedCandidates += s.droppedCandidates;
      // Each entry points to a member of one of three types, and the pointers that are null are
      // skipped. Going through the table keeps this sum in step with the list of metrics.
      for (const auto& field : workMetricFields()) {
        if (field.count) work.*field.count += s.datasetWork.*field.count;
        if (field.unsignedCount) work.*field.unsignedCount += s.datasetWork.*field.unsignedCount;
        if (field.seconds) work.*field.seconds += s.datasetWork.*field.seconds;
      }
      searching = searching || s.state == MinerState::searching;
      building = building || s.state == MinerState::buildingDataset;
    }
    // Copies the summed fields one by one instead of replacing the snapshot, which also holds the
    // run's own identity, mode and tuning.
    store_->update([&](MinerSnapshot& s) {
      s.nonces = sum.nonces;
      s.gpuSeconds = sum.gpuSeconds;
      s.searchSeconds = sum.searchSeconds;
      s.hashrate = sum.hashrate;
      s.averageHashrate = sum.averageHashrate;
      s.rejectedCandidates = sum.rejectedCandidates;
      s.droppedCandidates = sum.droppedCandidates;
      s.datasetWork = work;
      // Failed and stopped are final and are not overwritten by a later total. Otherwise one
      // searching device is enough to call the run searching, even while another rebuilds its
      // dataset; when no device does either, the state stays.
      if (s.state != MinerState::failed && s.state != MinerState::stopped) {
        s.state = searching  ? MinerState::searching
                  : building ? MinerState::buildingDataset
                             : s.state;
      }
    });
  }

  std::int64_t verified() const {
    std::int64_t sum = 0;
    for (const auto& device : devices_) {
      if (!device->failed()) sum += device->verified();
    }
    return sum;
  }

  // With several devices the suffix also lists their average rates in MH/s, such as verified=12
  // #0=55.20 #1=failed. Devices without a store are left out.
  std::string statusSuffix() const {
    std::string suffix = "verified=" + numberText(verified());
    if (!several_) return suffix;
    for (const auto& device : devices_) {
      if (!device->store()) continue;
      suffix += " #" + numberText(device->index()) + "=" +
                (device->failed() ? std::string("failed")
                                  : megahashes(device->store()->snapshot().averageHashrate));
    }
    return suffix;
  }

  // Called from the device threads after their records; the first to arrive once a second has
  // passed takes the sample for the whole run, and the others return at once. Holding sampleMutex_
  // throughout keeps samples in order in the log and on the screen.
  void sample() {
    std::lock_guard lock(sampleMutex_);
    const auto now = Clock::now();
    if (now < nextSample_) return;
    // The devices are refreshed before total reads their snapshots, and the run's store after it,
    // so that the sample does not mix new totals with old device figures.
    for (const auto& device : devices_) {
      if (device->store()) device->refresh();
    }
    if (several_) total(false);
    const MinerSnapshot snapshot = store_->refresh();
    write("statistics_sample", snapshot.eventFields());
    if (!settings_.json) {
      const std::string suffix = statusSuffix();
      // Taken while sampleMutex_ is held. Code that takes both must use this order, or two threads
      // could wait for each other.
      std::lock_guard output(outputMutex_);
      printStatusLine(snapshot, suffix, io_.out, terminal_);
    }
    // Counts from this sample and not from a fixed grid, so missed seconds are not made up: calls
    // at 0, 0.4 and 1.3 s sample at 0 and 1.3, and the next is due at 2.3.
    nextSample_ = now + std::chrono::seconds(1);
  }

  // Refreshes the store and then adds the figures kept by the devices. Pauses are summed, while
  // the warm-up is the longest of the devices.
  std::map<std::string, std::string> endFields() {
    auto fields = store_->refresh().eventFields();
    std::int64_t pauses = 0;
    double warmUp = 0;
    for (const auto& device : devices_) {
      pauses += device->thermalPauses();
      warmUp = std::max(warmUp, device->warmUpSeconds());
    }
    fields["verified_candidates"] = numberText(verified());
    fields["warm_up_seconds"] = numberText(warmUp);
    fields["thermal_pauses"] = numberText(pauses);
    return fields;
  }

  // Ends a session without results. The state is set before endFields reads the store, so the
  // closing event is built from the failed state. With several devices their errors have been
  // written one by one already, so an error event is written here for a single device alone.
  void fail(const std::string& message) {
    store_->update([&message](MinerSnapshot& s) {
      s.state = MinerState::failed;
      s.lastError = message;
    });
    if (!several_) write("error", {{"message", message}});
    write("session_ended", endFields());
    server_->stop();
  }

  // One entry of the devices array in the JSON report. A device without a store reports the
  // figures of an empty snapshot, so the keys are the same for failed and successful devices;
  // error is null unless the device failed.
  nlohmann::json deviceReport(const BenchmarkDevice& device) const {
    nlohmann::json report = {{"index", device.index()},
                             {"name", device.name()},
                             {"error", nullptr},
                             {"firstNonce", device.firstNonce()},
                             {"endNonce", device.endNonce()},
                             {"tuning", nlohmann::json(device.tuning().resolved)},
                             {"verifiedCandidates", device.verified()},
                             {"warmUpSeconds", device.warmUpSeconds()},
                             {"thermalPauses", device.thermalPauses()}};
    if (device.failed()) report["error"] = device.errorText();
    const MinerSnapshot s = device.store() ? device.store()->snapshot() : MinerSnapshot{};
    report["averageHashrate"] = s.averageHashrate;
    report["nonces"] = s.nonces;
    report["gpuSeconds"] = s.gpuSeconds;
    report["searchSeconds"] = s.searchSeconds;
    report["rejectedCandidates"] = s.rejectedCandidates;
    report["droppedCandidates"] = s.droppedCandidates;
    return report;
  }

  void printDevice(const BenchmarkDevice& device) {
    io_.out << "  device " << device.index() << " (" << device.name() << "): ";
    if (device.failed()) {
      io_.out << "failed: " << device.errorText() << "\n";
      // Returns before the store is read, since a device that failed at creation may have none.
      return;
    }
    io_.out << megahashes(device.store()->snapshot().averageHashrate) << " MH/s, "
            << device.verified() << " CPU-verified candidates, "
            << secondsText(device.warmUpSeconds()) << " s warm-up\n";
  }

  // Runs after the device threads have been joined. It settles the totals first, then the state,
  // then the closing event and the report, each built from the step before.
  void finish() {
    std::size_t results = 0;
    const BenchmarkDevice* firstFailure = nullptr;
    for (const auto& device : devices_) {
      if (!device->failed()) {
        ++results;
      } else if (!firstFailure) {
        firstFailure = device.get();
      }
    }
    if (several_) {
      for (const auto& device : devices_) {
        // Failures at creation were reported before the search.
        if (device->failed() && device->store()) {
          writeOf(*device, "error", {{"message", device->errorText()}});
        }
      }
      // The final total leaves out failed devices, so figures they added to earlier samples drop
      // out of the result.
      std::lock_guard lock(sampleMutex_);
      total(true);
    }
    // There is at least one device, so no result means that firstFailure is set. The session is
    // closed before the exception leaves, and the code below relies on rethrow not returning.
    if (results == 0) {
      fail(firstFailure->errorText());
      firstFailure->rethrow();
    }
    // Set before endFields and the snapshot below, so that both show the run as stopped.
    store_->update([](MinerSnapshot& s) { s.state = MinerState::stopped; });
    write("session_ended", endFields());
    const MinerSnapshot snapshot = store_->snapshot();
    if (settings_.json) {
      // The run's snapshot forms the top level of the document, with the same keys for one device
      // or several; the devices are added as an array.
      nlohmann::json document(snapshot);
      document["devices"] = nlohmann::json::array();
      for (const auto& device : devices_) document["devices"].push_back(deviceReport(*device));
      io_.out << encodeJSON(document, 2) << '\n';
    } else {
      double warmUp = 0;
      for (const auto& device : devices_) warmUp = std::max(warmUp, device->warmUpSeconds());
      // The newline first leaves the status line, which ends without one on a terminal.
      io_.out << "\nBenchmark complete: " << megahashes(snapshot.averageHashrate) << " MH/s";
      if (several_) {
        io_.out << " on " << results;
        if (results < devices_.size()) io_.out << " of " << devices_.size();
        io_.out << " devices";
      }
      io_.out << ", " << verified()
              << " CPU-verified candidates (timed after compiling the kernels and a "
              << secondsText(warmUp) << " s warm-up search)\n";
      if (several_) {
        for (const auto& device : devices_) printDevice(*device);
      }
    }
    io_.out.flush();
    // Warnings come after the flushed report and go to the error stream, so JSON output stays a
    // single document.
    warn();
    // The endpoint is kept up until here, so the final figures can still be read while the report
    // is printed.
    server_->stop();
  }

  // Counts over all devices, failed ones included. A failed device is named just when there are
  // several, because a single failure has already left finish by exception.
  void warn() {
    std::int64_t rejected = 0, dropped = 0, pauses = 0;
    for (const auto& device : devices_) {
      rejected += device->rejected();
      dropped += device->dropped();
      pauses += device->thermalPauses();
      if (several_ && device->failed()) {
        io_.err << "warning: device " << device->index() << " (" << device->name()
                << ") produced no result: " << device->errorText() << "\n";
      }
    }
    if (rejected > 0) {
      io_.err << "warning: " << rejected
              << " GPU candidates were not confirmed by the CPU reference\n";
    }
    if (dropped > 0) {
      io_.err << "warning: " << dropped
              << " GPU candidates did not fit the result buffer and were not verified; a smaller "
                 "--batch-nonces keeps every one\n";
    }
    if (pauses > 0) {
      io_.err << "warning: the device was hot: the search paused " << pauses
              << " times, so the rate is throttled\n";
    }
  }

  // Refers to the local settings of runBenchmark, which outlive the run.
  const BenchmarkSettings& settings_;
  std::vector<std::unique_ptr<BenchmarkDevice>> devices_;
  const bool several_;
  HTTPListener listener_;
  CommandIO& io_;
  const TerminalInfo terminal_;
  BuildProgressPrinter buildProgress_;
  BenchmarkDevice* lead_ = nullptr;
  // The statistics that the endpoint serves and the samples print: the device's own store with one
  // device, the totals with several.
  std::shared_ptr<StatisticsStore> store_;
  std::unique_ptr<JSONLEventWriter> events_;
  std::unique_ptr<StatisticsHTTPServer> server_;
  std::string sessionID_;
  std::mutex sampleMutex_;  // guards nextSample_ and the totals; taken before outputMutex_
  std::mutex outputMutex_;  // guards io_.out while the devices run
  // The earliest possible time, so the first call to sample is not held back.
  Clock::time_point nextSample_ = Clock::time_point::min();
};

}  // namespace

// Adds seconds but stops at the clock's last time point. Durations up to the largest 64-bit
// integer are accepted as options, and converting such a value to the clock's finer ticks would
// overflow. The remaining room is rounded down to whole seconds, so an addition that passes the
// test fits. The time must not lie before the clock's epoch, or the subtraction itself could
// overflow.
Clock::time_point saturatingAdd(Clock::time_point time, std::int64_t seconds) {
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - time);
  if (seconds >= room.count()) return Clock::time_point::max();
  return time + std::chrono::seconds(seconds);
}

// Turns the command line into settings and throws on the first bad value. Unknown or misused
// options are tested before values are read, and the checks that combine options follow once their
// parts are known.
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
    // Testing advances first keeps the sum below within 64 bits. A height of 4294967290 with 4
    // advances reaches 4294967295 and passes; 5 advances are refused.
    if (advances > kUInt32Max || settings.height + advances + 1 > kUInt32Max) {
      throw CLIError::invalidArgument("benchmark height range including prefetch must fit UInt32");
    }
  }
  settings.datasetKernel = parseDatasetKernel(parsed);
  settings.datasetScheduling = parseDatasetScheduling(parsed);
  settings.searchKernel = parseSearchKernel(parsed);
  settings.statsFile = parsed.option("stats-file");
  settings.apiBind = parsed.option("api-bind").value_or("127.0.0.1:4078");
  settings.apiToken = readAPIToken(std::getenv(kAPITokenVariable), parsed.option("api-token-file"));
  settings.json = parsed.hasFlag("json");
  return settings;
}

// Builds a tuning backend for the device in settings.device, which the caller sets for one device
// at a time. The environment is passed to the callback by reference and is used inside it alone,
// while the backend lives until the call has returned.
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

std::shared_ptr<MetalAutolykosSolver> defaultBenchmarkSolver(
    const std::optional<gpu::Device>& device, const SolverConfiguration& configuration) {
  return MetalAutolykosSolver::create(device, configuration);
}

// Does the work with its tuning, thermal source and solver factory passed in, so that they can be
// replaced. Cheap checks come before slow steps: options, devices and the address are settled
// before the first tuning.
void runBenchmark(const ParsedCommandLine& parsed, CommandIO& io, const BenchmarkTuning& tuning,
                  const BenchmarkThermalSource& thermal, const BenchmarkSolverFactory& solvers) {
  BenchmarkSettings settings = parseBenchmarkSettings(parsed);
  // The result is dropped; the call is made for its exceptions. Without it a bad tuning option
  // would surface only after devices were chosen and the address was bound.
  parseTuningOptions(parsed, /*forceRefresh=*/false);  // option errors come first
  std::vector<SelectedDevice> selected = chooseCommandDevices(parsed);
  // No device at all: the solver reports it as before.
  if (selected.empty()) selected.push_back({0, {}});
  // A null handle marks the placeholder added above. Its device is then passed on as an empty
  // optional instead of a device that does not exist.
  const bool anyDevice = selected.front().device.handle != nullptr;
  const int count = static_cast<int>(selected.size());
  std::vector<std::uint64_t> firstNonces;
  // Gives each device the start of its own share of the nonces, so that the devices do not begin
  // at the same place.
  for (int i = 0; i < count; ++i) firstNonces.push_back(nonceShare(0, count, i).first);
  // Bound before tuning and any GPU work: a bad or busy address must not wait for minutes.
  HTTPListener listener = HTTPListener::open(settings.apiBind, settings.apiToken.has_value());
  // One device after another: tuning measures the device alone.
  std::vector<std::unique_ptr<BenchmarkDevice>> devices;
  for (int i = 0; i < count; ++i) {
    std::optional<gpu::Device> device;
    if (anyDevice) device = selected[i].device;
    // A copy that carries the device for tuning; the shared settings stay without one.
    BenchmarkSettings deviceSettings = settings;
    deviceSettings.device = device;
    devices.push_back(std::make_unique<BenchmarkDevice>(selected[i].index, device, settings,
                                                        tuning(parsed, deviceSettings, io), thermal,
                                                        firstNonces[i]));
  }
  // The temporary is destroyed at the end of this statement, while settings is still alive, and
  // its destructor stops the server even when run throws.
  BenchmarkRun(settings, std::move(devices), io, std::move(listener)).run(solvers);
}

// The form with the real tuning and the system's thermal state.
void runBenchmark(const ParsedCommandLine& parsed, CommandIO& io) {
  runBenchmark(parsed, io, resolveBenchmarkTuning, [] { return readThermalState(); });
}

}  // namespace vantorick
