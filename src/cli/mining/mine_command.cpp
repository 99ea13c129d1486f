#include <algorithm>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <mutex>

#include "cli/batch_window.hpp"
#include "cli/build_progress.hpp"
#include "cli/build_settings.hpp"
#include "cli/cli_error.hpp"
#include "cli/command_tuning.hpp"
#include "cli/commands.hpp"
#include "cli/config/config_file.hpp"
#include "cli/config/config_schema.hpp"
#include "cli/config/secret_file.hpp"
#include "cli/device_choice.hpp"
#include "cli/execution_options.hpp"
#include "cli/mining/mine_control.hpp"
#include "cli/mining/mining_coordinator.hpp"
#include "cli/mining/mining_loop.hpp"
#include "cli/mining/mining_rig.hpp"
#include "cli/mining/pool_client.hpp"
#include "cli/mining/pool_list.hpp"
#include "cli/mining/solo_mining.hpp"
#include "cli/operator_output.hpp"
#include "cli/run_configuration.hpp"
#include "cli/solver_tuning_backend.hpp"
#include "cli/usage.hpp"
#include "core/common/number_text.hpp"
#include "core/common/serial_queue.hpp"
#include "core/common/thread_name.hpp"
#include "core/gpu/device_selection.hpp"
#include "core/gpu/program_cache.hpp"
#include "core/pow/ergo_address.hpp"
#include "core/stats/api_access.hpp"
#include "core/stats/getstat_server.hpp"
#include "core/stats/http_server.hpp"
#include "core/stats/mining_os_status.hpp"
#include "core/stats/soc_temperature.hpp"
#include "core/stratum/stratum_client.hpp"
#include "core/telemetry/hwmon_reader.hpp"
#include "core/telemetry/nvml_reader.hpp"

namespace vantorick {
namespace {

constexpr double kDonationCycleSeconds = 6000;
constexpr double kDonationTimeoutSeconds = 15;

// VANTORICK_TABLE_SIZE: a table size for private and test pools.
std::optional<std::int64_t> tableSizeFromEnvironment() {
  const char* value = std::getenv("VANTORICK_TABLE_SIZE");
  if (value == nullptr) return std::nullopt;
  const std::string text = value;
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos || std::stoll(text) < 1 ||
      std::stoll(text) > 4294967295LL) {
    throw CLIError::invalidArgument("VANTORICK_TABLE_SIZE must be an integer in 1...4294967295");
  }
  return std::stoll(text);
}

// --pool-ca: PEM certificates the user's pool is trusted through, besides the system's.
std::string poolCertificateAuthorities(const ParsedCommandLine& parsed) {
  const auto path = parsed.option("pool-ca");
  if (!path) return "";
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path->c_str(), "rb"),
                                                          std::fclose);
  std::string pem;
  int error = file ? 0 : errno;
  if (file) {
    char buffer[4096];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) pem.append(buffer, read);
    if (std::ferror(file.get())) error = errno;
  }
  if (error != 0) {
    throw CLIError::invalidArgument("--pool-ca " + *path + " cannot be read (" +
                                    std::strerror(error) + ")");
  }
  const auto certificates = pemCertificateCount(pem);
  if (!certificates.error.empty()) {
    throw CLIError::invalidArgument("--pool-ca " + *path + " " + certificates.error);
  }
  return pem;
}

// A repeating timer on its own queue; cancel() returns once a running tick has finished.
class StatisticsTimer {
 public:
  StatisticsTimer(std::int64_t intervalSeconds, std::function<void()> tick)
      : queue_("dev.vantorick.statistics"),
        timer_(queue_.context()),
        interval_(intervalSeconds),
        tick_(std::move(tick)) {
    queue_.post([this] { arm(); });
  }
  ~StatisticsTimer() { cancel(); }
  void cancel() {
    if (cancelled_.exchange(true)) return;
    std::promise<void> done;
    queue_.post([this, &done] {
      timer_.cancel();
      done.set_value();
    });
    done.get_future().wait();
    queue_.shutdown();
  }

 private:
  void arm() {
    timer_.expires_after(interval_);
    timer_.async_wait([this](const std::error_code& error) {
      if (error || cancelled_) return;
      tick_();
      arm();
    });
  }
  SerialQueue queue_;
  asio::steady_timer timer_;
  std::chrono::seconds interval_;
  std::function<void()> tick_;
  std::atomic<bool> cancelled_ = false;
};

// The devices' solvers: those made at start, handed to the first loops, and the latest of
// each device (a restart makes a new one), for the statistics timer and the stop.
struct RigSolvers {
  std::shared_ptr<gpu::ProgramBinaryCache> programCache;
  std::mutex lock;
  std::map<std::int64_t, std::shared_ptr<MetalAutolykosSolver>> prepared;  // guarded by lock
  std::map<std::int64_t, std::shared_ptr<MetalAutolykosSolver>> latest;    // guarded by lock

  std::shared_ptr<MetalAutolykosSolver> take(const RigDevice& device,
                                             const WorkloadKernels& kernels) {
    std::shared_ptr<MetalAutolykosSolver> solver;
    {
      std::lock_guard guard(lock);
      const auto found = prepared.find(device.index);
      if (found != prepared.end()) {
        solver = std::move(found->second);
        prepared.erase(found);
      }
    }
    if (!solver) solver = make(device, kernels);
    std::lock_guard guard(lock);
    latest[device.index] = solver;
    return solver;
  }
  std::map<std::int64_t, std::shared_ptr<MetalAutolykosSolver>> latestSolvers() {
    std::lock_guard guard(lock);
    return latest;
  }
  std::shared_ptr<MetalAutolykosSolver> make(const RigDevice& device,
                                             const WorkloadKernels& kernels) const {
    auto configuration = solverConfiguration(device.configuration, kernels);
    configuration.programCache = programCache;
    return MetalAutolykosSolver::create(device.device, std::move(configuration));
  }
};

// "9fRsUz...Qk3d": enough to recognise a wallet, not to copy it from a shared screen.
std::string shortenedWallet(const std::string& wallet) {
  if (wallet.size() <= 12) return wallet;
  return wallet.substr(0, 6) + "..." + wallet.substr(wallet.size() - 4);
}

std::string sessionSummary(const MinerSnapshot& s) {
  const auto uptime = static_cast<std::int64_t>(s.elapsedSeconds());
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.2f", s.averageHashrate / 1e6);
  char clock[32];
  std::snprintf(clock, sizeof clock, "%lldh%02lldm%02llds", static_cast<long long>(uptime / 3600),
                static_cast<long long>(uptime / 60 % 60), static_cast<long long>(uptime % 60));
  return "shares accepted " + std::to_string(s.shares.accepted) + ", rejected " +
         std::to_string(s.shares.rejected) + ", stale " + std::to_string(s.shares.stale) +
         ", unanswered " + std::to_string(s.shares.unanswered) + "; average " + rate +
         " MH/s; uptime " + clock;
}

// What `mine` runs with, read and checked before anything starts.
struct MineSettings {
  std::vector<std::string> poolURLs;
  std::string wallet;  // empty when only nodes are mined on (they mine for their own key)
  std::string worker;
  std::string networkText;
  std::int64_t donationPercent = 0;
  bool solo = false;
  NodeClientOptions nodeOptions;
  PerformanceProfile profile = PerformanceProfile::efficiency;
  std::string prebuildText;
  PrebuildMode prebuild = PrebuildMode::automatic;
  WorkloadKernels kernels;
  std::optional<std::int64_t> tableSize;
  std::string difficultyText;
  DifficultyRule difficultyRule = DifficultyRule::automatic;
  std::int64_t statsInterval = 60;
  PoolFailoverSettings failover;
  StratumClientOptions userPoolOptions;
  std::vector<SelectedDevice> chosen;
  // The config file's per-device settings, by listing index.
  std::map<std::size_t, DeviceSettings> perDevice;
  PoolPassword poolPassword;
  double watchdogSeconds = 60;
  std::optional<double> temperatureLimit;
  std::string apiBind;
  // The getstat endpoint for farm monitors, off unless asked for.
  std::optional<std::string> legacyBind;
  std::optional<std::string> apiToken;  // never printed: goes to the API servers only
};

MineSettings readMineSettings(const ParsedCommandLine& parsed, CommandIO& io) {
  validateOptions(mineOptions(), parsed);
  MineSettings m;
  const std::string poolText = parsed.requiredOption("pool");
  const auto walletOption = parsed.option("wallet");
  m.worker = parsed.option("worker").value_or("metal");
  if (m.worker.empty()) throw CLIError::invalidArgument("--worker must not be empty");
  m.networkText = parsed.option("network").value_or("mainnet");
  const auto network = ergoNetworkFromText(m.networkText);
  if (!network) throw CLIError::invalidArgument("--network " + m.networkText);
  m.donationPercent = donationPercent(*network, parsed).value_or(0);
  if (walletOption && !ErgoAddress::isPlausible(*walletOption, *network)) {
    throw CLIError::invalidAddress();
  }
  m.poolURLs = parsePoolList(poolText);
  // A node mines for its own key: the wallet is needed by pools only.
  m.solo = std::any_of(m.poolURLs.begin(), m.poolURLs.end(), isNodeURL);
  if (!walletOption && !std::all_of(m.poolURLs.begin(), m.poolURLs.end(), isNodeURL)) {
    throw CLIError::missing("--wallet");
  }
  m.wallet = walletOption.value_or("");
  m.nodeOptions = soloNodeOptions(*network, walletOption);
  m.profile = parseProfile(parsed);
  m.prebuildText = parsed.option("prebuild").value_or("auto");
  const auto prebuild = fromText<PrebuildMode>(m.prebuildText);
  if (!prebuild) throw CLIError::invalidArgument("--prebuild " + m.prebuildText);
  m.prebuild = *prebuild;
  m.kernels = {parseDatasetKernel(parsed), parseDatasetScheduling(parsed), SearchKernel::search};
  m.tableSize = tableSizeFromEnvironment();
  m.difficultyText = parsed.option("pool-difficulty").value_or("auto");
  const auto difficultyRule = fromText<DifficultyRule>(m.difficultyText);
  if (!difficultyRule) throw CLIError::invalidArgument("--pool-difficulty " + m.difficultyText);
  m.difficultyRule = *difficultyRule;
  m.statsInterval = parsed.integerOption("stats-interval", 60, 1, 3600);
  m.failover.primaryRetrySeconds =
      static_cast<double>(parsed.integerOption("pool-retry", 60, 1, 86400));
  parseTuningOptions(parsed, /*forceRefresh=*/false);  // option errors come first
  checkSoloNodes(m.poolURLs, m.nodeOptions, io.err);
  m.userPoolOptions.extraCertificateAuthorityPEM = poolCertificateAuthorities(parsed);
  m.poolPassword = poolPassword(parsed, processEnvironment);
  const auto devices = gpu::allDevices();
  m.chosen = chooseCommandDevices(parsed, devices);
  m.perDevice = resolveDeviceSections(parsed, gpu::busIdsOf(devices));
  if (!m.perDevice.empty()) {
    const bool anyChosen = !m.chosen.empty();
    std::erase_if(m.chosen, [&m](const SelectedDevice& device) {
      const auto found = m.perDevice.find(device.index);
      return found != m.perDevice.end() && !found->second.enabled;
    });
    if (anyChosen && m.chosen.empty()) {
      throw ConfigError(parsed.configFile + ": devices: every selected device is disabled");
    }
  }
  m.watchdogSeconds = static_cast<double>(parsed.integerOption("watchdog", 60, 0, 86400));
  if (parsed.option("temp-limit")) {
    m.temperatureLimit = static_cast<double>(parsed.integerOption(
        "temp-limit", kTemperatureLimitHighest, kTemperatureLimitLowest, kTemperatureLimitHighest));
  }
  m.apiBind = parsed.option("api-bind").value_or("127.0.0.1:4078");
  m.apiToken = readAPIToken(std::getenv(kAPITokenVariable), parsed.option("api-token-file"));
  m.legacyBind = parsed.option("api-legacy-bind");
  return m;
}

// The rig's devices, each with its own tuning (the cache key names the device), and the first
// device's resolution, which the session reports.
struct TunedDevices {
  std::vector<RigDevice> devices;
  std::optional<CLITuningResolution> tuning;
};

// The tuning compiles the kernels first (the device's limits are those of its programs).
TunedDevices tuneDevices(const ParsedCommandLine& parsed, const MineSettings& m, CommandIO& io,
                         const std::shared_ptr<gpu::ProgramBinaryCache>& programCache,
                         const std::function<void(const std::string&)>& doing) {
  TunedDevices tuned;
  const auto tuneFor = [&](std::int64_t index, const std::optional<gpu::Device>& device,
                           const DeviceSettings* settings) {
    doing("compiling kernels (device " + std::to_string(index) + ")");
    // A card's own tuning values override the cache, and the rig's values, for that card.
    ParsedCommandLine deviceParsed = parsed;
    if (settings) {
      for (const auto& [name, value] : settings->tuning) deviceParsed.options[name] = value;
    }
    SolverTuningBackend backend({}, device);
    backend.setProgramCache(programCache);
    auto resolved = withSystemTuningEnvironment(backend, [&](TuningEnvironment& environment) {
      return resolveCommandTuning(deviceParsed, m.profile, m.kernels, /*forceRefresh=*/false,
                                  environment, io.err);
    });
    if (!tuned.tuning) tuned.tuning = resolved;
    return resolved.resolved.configuration;
  };
  if (m.chosen.empty()) {
    tuned.devices.push_back({0, "default", std::nullopt, std::nullopt,
                             tuneFor(0, std::nullopt, nullptr), std::nullopt});
  }
  for (const auto& device : m.chosen) {
    const auto found = m.perDevice.find(device.index);
    const DeviceSettings* settings = found == m.perDevice.end() ? nullptr : &found->second;
    RigDevice rigDevice{static_cast<std::int64_t>(device.index),
                        device.device.facts.name,
                        device.device.facts.pciBusId,
                        device.device,
                        tuneFor(static_cast<std::int64_t>(device.index), device.device, settings),
                        std::nullopt};
    if (settings && settings->temperatureLimit) {
      rigDevice.temperatureLimit = static_cast<double>(*settings->temperatureLimit);
    }
    tuned.devices.push_back(std::move(rigDevice));
  }
  return tuned;
}

// The solvers made now serve the devices' first loops; a device whose solver cannot be made
// now tries again when its loop starts, and the run fails here only if no device has one.
std::shared_ptr<RigSolvers> prepareSolvers(const std::vector<RigDevice>& devices,
                                           const WorkloadKernels& kernels,
                                           std::shared_ptr<gpu::ProgramBinaryCache> programCache,
                                           const std::function<void(const std::string&)>& doing,
                                           std::optional<MetalDeviceInfo>& firstInfo) {
  const auto solvers = std::make_shared<RigSolvers>();
  solvers->programCache = std::move(programCache);
  std::exception_ptr firstFailure;
  for (const auto& device : devices) {
    try {
      doing("compiling kernels (device " + std::to_string(device.index) + ")");
      auto solver = solvers->make(device, kernels);
      if (!firstInfo) firstInfo = solver->info();
      solvers->prepared[device.index] = std::move(solver);
    } catch (...) {
      if (!firstFailure) firstFailure = std::current_exception();
    }
  }
  if (solvers->prepared.empty()) std::rethrow_exception(firstFailure);
  return solvers;
}

// The pools: the coordinator, the user's pool list (or node) and the donation pool.
struct Pools {
  std::shared_ptr<MiningCoordinator> coordinator;
  std::shared_ptr<ConsoleLines> console;
  std::shared_ptr<PoolFailover> userPools;  // the user's pool list (or node)
  std::string host;                         // the user's first pool, redacted
};

Pools startPools(MineSettings& m, const std::shared_ptr<StatisticsStore>& stats,
                 const std::shared_ptr<JSONLEventWriter>& writer,
                 const std::shared_ptr<RigSolvers>& solvers,
                 const std::shared_ptr<OperatorOutput>& output) {
  const std::string password = m.poolPassword.value;
  MiningCoordinatorSettings settings;
  settings.donationSchedule = DonationSchedule(m.donationPercent, kDonationCycleSeconds);
  settings.donationTimeoutSeconds = kDonationTimeoutSeconds;
  settings.uptime = systemUptime;
  settings.automaticallySchedules = true;
  settings.sensitiveValues = {m.wallet, kDonationPoolURL, kDonationAddress,
                              password == kPlaceholderPoolPassword ? "" : password};
  settings.sensitiveValues.insert(settings.sensitiveValues.end(), m.poolURLs.begin(),
                                  m.poolURLs.end());
  settings.sensitiveValues.push_back(m.nodeOptions.http.apiKey);
  settings.sensitiveValues.push_back(m.apiToken.value_or(""));
  // Pools differ on whether a share must beat the job's target or the target times the
  // difficulty; the rule (and its automatic fallback) lives in the coordinator.
  settings.difficultyRule = m.difficultyRule;
  settings.output = output;
  Pools pools;
  pools.console =
      std::make_shared<ConsoleLines>([output](const std::string& line) { output->line(line); });
  settings.console = pools.console;
  pools.coordinator = MiningCoordinator::create(stats, writer, settings);
  pools.coordinator->setBeforeStop([solvers, stats] {
    for (const auto& [index, solver] : solvers->latestSolvers()) {
      solver->cancelPrefetch(/*waitUntilFinished=*/true);
      stats->updateDatasetWork(solver->datasetWorkMetrics(), index);
    }
  });
  m.nodeOptions.warning = [output, weak = std::weak_ptr<StatisticsStore>(stats)](
                              const std::optional<std::string>& warning) {
    if (const auto strong = weak.lock())
      strong->update([&](MinerSnapshot& s) { s.nodeWarning = warning; });
    if (warning) output->line("warning: " + *warning);
  };
  const auto userClient =
      makeUserPools(m.poolURLs, m.wallet + "." + m.worker, password, pools.coordinator, m.failover,
                    m.userPoolOptions, m.nodeOptions);
  std::shared_ptr<PoolClient> donationClient;
  if (m.donationPercent >= 1) {
    if (!ErgoAddress::isPlausible(kDonationAddress, ErgoNetwork::mainnet)) {
      throw CLIError::invalidArgument("embedded donation wallet is invalid");
    }
    donationClient =
        makePoolClient(kDonationPoolURL, std::string(kDonationAddress) + ".vantorick",
                       kPlaceholderPoolPassword, pools.coordinator, MiningRecipient::donation);
  }
  pools.coordinator->setClients(userClient, donationClient);
  pools.userPools = userClient;
  pools.host = userClient->host();
  stats->update([&](MinerSnapshot& s) {
    s.poolHost = pools.host;
    s.poolCount = static_cast<std::int64_t>(m.poolURLs.size());
  });
  return pools;
}

// Signals: an Asio signal set alone owns SIGINT, SIGTERM and SIGHUP while it lives, from before
// the start (tuning, kernel compiles) to the end. Until the coordinator is attached a stop
// leaves at once: nothing has been mined nor sent, and a compile cannot be interrupted, so the
// start is abandoned (`leaveWhileStarting`). Then the first SIGINT or SIGTERM stops mining
// cleanly; a second interrupt leaves at once (an operator who does not want to wait for the
// answers to shares already sent); SIGHUP (log rotation) reopens the event log and mining goes
// on.
class MineSignals {
 public:
  MineSignals(std::shared_ptr<JSONLEventWriter> writer, std::shared_ptr<OperatorOutput> output,
              std::function<void()> leaveWhileStarting)
      : queue_("dev.vantorick.signals"),
        signals_(queue_.context(), SIGINT, SIGTERM, SIGHUP),
        writer_(std::move(writer)),
        output_(std::move(output)),
        leaveWhileStarting_(std::move(leaveWhileStarting)) {
    // A closed standard output (`mine | head`) must not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    await();
  }
  ~MineSignals() {
    queue_.post([this] {
      std::error_code error;
      signals_.cancel(error);
    });
    queue_.shutdown();
  }
  MineSignals(const MineSignals&) = delete;
  MineSignals& operator=(const MineSignals&) = delete;

  // From now on a stop stops the coordinator. Returns once attached.
  void attach(std::weak_ptr<MiningCoordinator> coordinator) {
    std::promise<void> done;
    queue_.post([this, &done, coordinator = std::move(coordinator)]() mutable {
      coordinator_ = std::move(coordinator);
      attached_ = true;
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  void await() {
    signals_.async_wait([this](const std::error_code& error, int signal) {
      if (error) return;
      if (signal == SIGHUP) {
        writer_->reopen();
      } else if (!attached_) {
        leaveWhileStarting_();
      } else {
        if (signal == SIGINT && ++interrupts_ >= 2) std::_Exit(130);
        if (const auto strong = coordinator_.lock()) strong->stop();
        if (signal == SIGINT) output_->line("stopping: press Ctrl-C again to exit at once");
      }
      await();
    });
  }

  SerialQueue queue_;
  asio::signal_set signals_;
  const std::shared_ptr<JSONLEventWriter> writer_;
  const std::shared_ptr<OperatorOutput> output_;
  const std::function<void()> leaveWhileStarting_;
  // Touched on the signal queue only.
  std::weak_ptr<MiningCoordinator> coordinator_;
  bool attached_ = false;
  int interrupts_ = 0;
};

MiningRigSettings rigSettingsFor(const MineSettings& m, const MetalExecutionConfiguration& first,
                                 const std::shared_ptr<RigSolvers>& solvers,
                                 const std::shared_ptr<OperatorOutput>& output,
                                 const std::shared_ptr<StatisticsStore>& stats) {
  MiningRigSettings rig;
  rig.loop.configuration = first;
  rig.loop.profile = m.profile;
  rig.loop.prebuild = m.prebuild;
  rig.loop.tableSize = m.tableSize;
  rig.loop.thermalState = [] { return readThermalState(); };
  rig.loop.printStatus = [output, solo = m.solo](const MinerSnapshot& snapshot,
                                                 const std::string& suffix) {
    output->status(snapshot, solo ? suffix + soloStatusSuffix(snapshot) : suffix);
  };
  rig.loop.output = output;
  rig.loop.buildProgress =
      [show = output->buildProgressHandler(),
       weak = std::weak_ptr<StatisticsStore>(stats)](const DatasetBuildProgress& progress) {
        show(progress);
        const auto strong = weak.lock();
        if (!strong || progress.background) return;
        const auto percent = static_cast<int>(std::clamp(progress.fraction(), 0.0, 1.0) * 100);
        strong->update([percent](MinerSnapshot& s) {
          s.activity = "building dataset " + std::to_string(percent) + " %";
        });
      };
  rig.createSolver = [solvers, kernels = m.kernels](const RigDevice& device) {
    return solvers->take(device, kernels);
  };
  rig.watchdogSeconds = m.watchdogSeconds;
  rig.temperatureLimit = m.temperatureLimit;
  auto hwmon = std::make_shared<HwmonReader>();
  auto nvml = std::make_shared<NvmlReader>();
  rig.readSensors = [hwmon, nvml](const RigDevice& device) {
    const std::vector<GpuSensorSource*> sources{hwmon.get(), nvml.get()};
    return readFirst(device.pciBusID, sources);
  };
  rig.output = output;
  return rig;
}

// Where the rig mines, so that the operator can check it at a glance.
void announce(const MineSettings& m, const std::string& host, const std::vector<RigDevice>& devices,
              OperatorOutput& output) {
  output.line(
      "mining on " + host +
      (m.poolURLs.size() > 1 ? " (pool 1 of " + std::to_string(m.poolURLs.size()) + ")" : "") +
      (m.wallet.empty() ? " for the node's own key"
                        : " for wallet " + shortenedWallet(m.wallet) + ", worker " + m.worker));
  if (devices.size() < 2) return;
  std::string names;
  for (const auto& device : devices) {
    names.append(names.empty() ? "" : ", ")
        .append(std::to_string(device.index))
        .append(" (")
        .append(device.name)
        .append(")");
  }
  output.line("mining on " + std::to_string(devices.size()) + " devices: " + names);
}

void writeSessionStarted(const MineSettings& m, const CLITuningResolution& tuning,
                         JSONLEventWriter& writer, const std::string& sessionID) {
  auto fields = runConfigurationFields(std::string(text(m.profile)), m.prebuildText,
                                       tuning.resolved.configuration, m.kernels.datasetKernel,
                                       m.kernels.datasetScheduling, tuning);
  fields["mode"] = "mining";
  fields["network"] = m.networkText;
  fields["donation_percent"] = numberText(m.donationPercent);
  fields["donation_cycle_seconds"] = "6000";
  fields["pool_difficulty"] = m.difficultyText;
  writer.write(MinerEvent(sessionID, "session_started", fields));
}

// What the start does, from launch to the rig: tuning, then the kernel compiles. It runs on its
// own thread so that a stop meanwhile is not held up by a compile, which cannot be cancelled.
struct Start {
  TunedDevices tuned;
  std::shared_ptr<RigSolvers> solvers;
  std::optional<MetalDeviceInfo> deviceInfo;
};

Start runStart(const ParsedCommandLine& parsed, const MineSettings& settings, CommandIO& io,
               std::shared_ptr<gpu::ProgramBinaryCache> programCache,
               const std::function<void(const std::string&)>& doing) {
  auto task = std::async(std::launch::async, [&]() {
    nameThisThread("dev.vantorick.start");
    Start start;
    start.tuned = tuneDevices(parsed, settings, io, programCache, doing);
    start.solvers = prepareSolvers(start.tuned.devices, settings.kernels, std::move(programCache),
                                   doing, start.deviceInfo);
    return start;
  });
  return task.get();
}

void recordKernelPrograms(const gpu::ProgramBinaryCache& cache, StatisticsStore& stats) {
  stats.update([&](MinerSnapshot& s) {
    s.kernelProgramsCompiled = cache.builtFromSource();
    s.kernelProgramsFromCache = cache.loaded();
  });
}

}  // namespace

void runMine(const ParsedCommandLine& parsed, CommandIO& io) {
  MineSettings settings = readMineSettings(parsed, io);
  // A log rotation during set-up must not end the run; the signal set takes SIGHUP over.
  std::signal(SIGHUP, SIG_IGN);
  // Every line, status line and build progress of the run goes through this one object.
  const auto output = std::make_shared<OperatorOutput>(io.out, io.err, standardOutputTerminal());
  // Bound before tuning: a bad or busy address must not wait for minutes.
  HTTPListener httpListener = HTTPListener::open(settings.apiBind, settings.apiToken.has_value());
  std::optional<GetstatListener> getstatListener;
  if (settings.legacyBind) {
    getstatListener = GetstatListener::open(*settings.legacyBind, settings.apiToken.has_value());
  }
  // The statistics and their endpoint serve from the start: the device and the tuning come in
  // once known, and `activity` says what the start is doing meanwhile.
  auto stats =
      std::make_shared<StatisticsStore>(MinerMode::mining, std::string(text(settings.profile)),
                                        std::nullopt, std::nullopt, std::nullopt);
  stats->update([](MinerSnapshot& s) { s.activity = "starting"; });
  EventLogIO eventLogIO;
  eventLogIO.dropped = [weak = std::weak_ptr<StatisticsStore>(stats)] {
    if (const auto strong = weak.lock()) strong->recordEventLogDropped();
  };
  auto writer = std::make_shared<JSONLEventWriter>(parsed.option("stats-file"),
                                                   output->lineStream(), eventLogIO);
  // The operator's commands over the HTTP API (pause, resume, pool, stop); the pools and the rig
  // join it as they are set up.
  const auto minerControl = std::make_shared<MineControl>(output);
  StatisticsHTTPServerOptions httpOptions;
  httpOptions.devices = [] { return deviceListingDocument(); };
  httpOptions.diagnostics = &output->lineStream();
  httpOptions.token = settings.apiToken;
  httpOptions.control = minerControl;
  StatisticsHTTPServer http(stats, httpOptions);
  http.start(std::move(httpListener));
  struct HTTPStop {
    StatisticsHTTPServer& http;
    ~HTTPStop() { http.stop(); }
  } httpStop{http};
  std::unique_ptr<GetstatServer> getstat;
  if (getstatListener) {
    GetstatServerOptions getstatOptions;
    getstatOptions.token = settings.apiToken;
    getstatOptions.version = std::string(minerVersion());
    getstatOptions.diagnostics = &output->lineStream();
    getstat = std::make_unique<GetstatServer>(stats, getstatOptions);
    getstat->start(std::move(*getstatListener));
  }
  MineSignals signals(writer, output, [output, &io] {
    // Nothing mined, nothing sent, no session in the log yet: the start is abandoned (a
    // compile in flight cannot be cancelled) and the process leaves as a clean stop does.
    output->result("Stopped");
    io.out.flush();
    io.err.flush();
    std::fflush(nullptr);
    std::_Exit(0);
  });
  const auto doing = [stats, output](const std::string& activity) {
    stats->update([&](MinerSnapshot& s) { s.activity = activity; });
    output->line(activity);
  };
  // Beside the autotune cache, under the same rules.
  const auto programCache = std::make_shared<gpu::ProgramBinaryCache>(
      autotuneCacheURL(parsed, processEnvironment).parent_path(),
      [output](const std::string& warning) { output->line("warning: " + warning); });
  Start start = runStart(parsed, settings, io, programCache, doing);
  TunedDevices& tuned = start.tuned;
  const auto& solvers = start.solvers;
  const auto& tuning = *tuned.tuning;
  recordKernelPrograms(*programCache, *stats);
  stats->update([&](MinerSnapshot& s) {
    s.device = nlohmann::json(*start.deviceInfo);
    s.autotuneMode = tuning.mode;
    s.tuning = nlohmann::json(tuning.resolved);
  });
  doing("waiting for a job");

  const Pools pools = startPools(settings, stats, writer, solvers, output);
  const auto& coordinator = pools.coordinator;
  // From now on a stop stops the coordinator, and the session ends in the log.
  signals.attach(coordinator);
  minerControl->attachPools(coordinator, pools.userPools);
  announce(settings, pools.host, tuned.devices, *output);
  writeSessionStarted(settings, tuning, *writer, stats->snapshot().sessionID);
  // From here on, every way out (a failure too) ends the session in the log.
  struct SessionEnd {
    std::shared_ptr<MiningCoordinator> coordinator;
    ~SessionEnd() {
      try {
        coordinator->finishSession();
      } catch (...) {
      }
    }
  } sessionEnd{coordinator};
  StatisticsTimer statisticsTimer(settings.statsInterval,
                                  [coordinator, solvers, stats, console = pools.console] {
                                    console->flush();
                                    if (coordinator->isStopped()) return;
                                    recordKernelPrograms(*solvers->programCache, *stats);
                                    for (const auto& [index, solver] : solvers->latestSolvers()) {
                                      recordSolverState(*solver, *stats, index);
                                    }
                                    coordinator->emitStatisticsSample();
                                  });
  coordinator->startSchedule();

  MiningRig rig(std::move(tuned.devices), coordinator, stats,
                rigSettingsFor(settings, tuning.resolved.configuration, solvers, output, stats));
  minerControl->attachRig(&rig);
  struct RigDetach {
    MineControl& control;
    ~RigDetach() { control.attachRig(nullptr); }
  } rigDetach{*minerControl};
  std::exception_ptr failure;
  try {
    rig.run();
  } catch (...) {
    failure = std::current_exception();
    coordinator->stop();
  }
  if (!failure) output->result("Stopped");
  statisticsTimer.cancel();
  coordinator->finishSession();
  pools.console->flush(/*all=*/true);
  // The counts once the answers to the last shares are in: an operator line, so that standard
  // output still ends with "Stopped", which scripts read.
  if (!failure) output->line(sessionSummary(stats->snapshot()));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vantorick
