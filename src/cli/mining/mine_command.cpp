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
#include "cli/device_choice.hpp"
#include "cli/execution_options.hpp"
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
#include "core/common/serial_queue.hpp"
#include "core/pow/ergo_address.hpp"
#include "core/stats/http_server.hpp"
#include "core/common/number_text.hpp"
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
    if (!solver) {
      solver = MetalAutolykosSolver::create(device.device,
                                            solverConfiguration(device.configuration, kernels));
    }
    std::lock_guard guard(lock);
    latest[device.index] = solver;
    return solver;
  }
  std::map<std::int64_t, std::shared_ptr<MetalAutolykosSolver>> latestSolvers() {
    std::lock_guard guard(lock);
    return latest;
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

}  // namespace

void runMine(const ParsedCommandLine& parsed, CommandIO& io) {
  validateOptions(mineOptions(), parsed);
  const std::string poolText = parsed.requiredOption("pool");
  const auto walletOption = parsed.option("wallet");
  const std::string worker = parsed.option("worker").value_or("metal");
  if (worker.empty()) throw CLIError::invalidArgument("--worker must not be empty");
  const std::string networkText = parsed.option("network").value_or("mainnet");
  const auto network = ergoNetworkFromText(networkText);
  if (!network) throw CLIError::invalidArgument("--network " + networkText);
  const std::int64_t percent = donationPercent(*network, parsed).value_or(0);
  const DonationSchedule schedule(percent, kDonationCycleSeconds);
  if (walletOption && !ErgoAddress::isPlausible(*walletOption, *network)) {
    throw CLIError::invalidAddress();
  }
  const std::vector<std::string> poolURLs = parsePoolList(poolText);
  // A node mines for its own key: the wallet is needed by pools only.
  const bool solo = std::any_of(poolURLs.begin(), poolURLs.end(), isNodeURL);
  if (!walletOption && !std::all_of(poolURLs.begin(), poolURLs.end(), isNodeURL)) {
    throw CLIError::missing("--wallet");
  }
  const std::string wallet = walletOption.value_or("");
  NodeClientOptions nodeOptions = soloNodeOptions(*network, walletOption);
  const auto profile = parseProfile(parsed);
  const auto prebuildText = parsed.option("prebuild").value_or("auto");
  const auto prebuild = fromText<PrebuildMode>(prebuildText);
  if (!prebuild) throw CLIError::invalidArgument("--prebuild " + prebuildText);
  const auto datasetKernel = parseDatasetKernel(parsed);
  const auto scheduling = parseDatasetScheduling(parsed);
  const auto tableSize = tableSizeFromEnvironment();
  const auto difficultyText = parsed.option("pool-difficulty").value_or("auto");
  const auto difficultyRule = fromText<DifficultyRule>(difficultyText);
  if (!difficultyRule) throw CLIError::invalidArgument("--pool-difficulty " + difficultyText);
  const std::int64_t statsInterval = parsed.integerOption("stats-interval", 60, 1, 3600);
  PoolFailoverSettings failoverSettings;
  failoverSettings.primaryRetrySeconds =
      static_cast<double>(parsed.integerOption("pool-retry", 60, 1, 86400));
  parseTuningOptions(parsed, /*forceRefresh=*/false);  // option errors come first
  checkSoloNodes(poolURLs, nodeOptions, io.err);
  // A log rotation during tuning or set-up must not end the run; the signal set takes SIGHUP
  // over once mining starts.
  std::signal(SIGHUP, SIG_IGN);
  StratumClientOptions userPoolOptions;
  userPoolOptions.extraCertificateAuthorityPEM = poolCertificateAuthorities(parsed);
  const auto chosen = chooseCommandDevices(parsed);
  const double watchdogSeconds =
      static_cast<double>(parsed.integerOption("watchdog", 60, 0, 86400));
  std::optional<double> temperatureLimit;
  if (parsed.option("temp-limit")) {
    temperatureLimit = static_cast<double>(parsed.integerOption("temp-limit", 90, 30, 120));
  }
  // Every line, status line and build progress of the run goes through this one object.
  const auto output = std::make_shared<OperatorOutput>(io.out, io.err, standardOutputTerminal());
  // Bound before tuning: a bad or busy address must not wait for minutes.
  HTTPListener httpListener =
      HTTPListener::open(parsed.option("api-bind").value_or("127.0.0.1:4078"));
  const WorkloadKernels kernels{datasetKernel, scheduling, SearchKernel::search};
  // Each device has its own tuning record (the cache key names the device).
  std::vector<RigDevice> rigDevices;
  std::optional<CLITuningResolution> tuning;
  const auto tuneFor = [&](const std::optional<gpu::Device>& device) {
    SolverTuningBackend backend({}, device);
    auto resolved = withSystemTuningEnvironment(backend, [&](TuningEnvironment& environment) {
      return resolveCommandTuning(parsed, profile, kernels, /*forceRefresh=*/false, environment,
                                  io.err);
    });
    if (!tuning) tuning = resolved;
    return resolved.resolved.configuration;
  };
  if (chosen.empty()) {
    rigDevices.push_back({0, "default", std::nullopt, std::nullopt, tuneFor(std::nullopt)});
  }
  for (const auto& device : chosen) {
    rigDevices.push_back({static_cast<std::int64_t>(device.index), device.device.facts.name,
                          device.device.facts.pciBusId, device.device, tuneFor(device.device)});
  }
  const auto& configuration = tuning->resolved.configuration;
  // The solvers made now serve the devices' first loops; a device whose solver cannot be made
  // now tries again when its loop starts, and the run fails here only if no device has one.
  const auto solvers = std::make_shared<RigSolvers>();
  std::exception_ptr firstFailure;
  std::optional<MetalDeviceInfo> deviceInfo;
  for (const auto& device : rigDevices) {
    try {
      auto solver = MetalAutolykosSolver::create(
          device.device, solverConfiguration(device.configuration, kernels));
      if (!deviceInfo) deviceInfo = solver->info();
      solvers->prepared[device.index] = std::move(solver);
    } catch (...) {
      if (!firstFailure) firstFailure = std::current_exception();
    }
  }
  if (solvers->prepared.empty()) std::rethrow_exception(firstFailure);
  const std::string profileText(text(profile));
  auto stats =
      std::make_shared<StatisticsStore>(MinerMode::mining, profileText, nlohmann::json(*deviceInfo),
                                        tuning->mode, nlohmann::json(tuning->resolved));
  EventLogIO eventLogIO;
  eventLogIO.dropped = [weak = std::weak_ptr<StatisticsStore>(stats)] {
    if (const auto strong = weak.lock()) strong->recordEventLogDropped();
  };
  auto writer = std::make_shared<JSONLEventWriter>(parsed.option("stats-file"),
                                                   output->lineStream(), eventLogIO);
  StatisticsHTTPServerOptions httpOptions;
  httpOptions.devices = [] { return deviceListingDocument(); };
  httpOptions.diagnostics = &output->lineStream();
  StatisticsHTTPServer http(stats, httpOptions);
  http.start(std::move(httpListener));
  try {
    const char* passwordVariable = std::getenv("VANTORICK_POOL_PASSWORD");
    const std::string password =
        passwordVariable != nullptr ? passwordVariable : kPlaceholderPoolPassword;
    const std::string donationUser = std::string(kDonationAddress) + ".vantorick";

    MiningCoordinatorSettings settings;
    settings.donationSchedule = schedule;
    settings.donationTimeoutSeconds = kDonationTimeoutSeconds;
    settings.uptime = systemUptime;
    settings.automaticallySchedules = true;
    settings.sensitiveValues = {wallet, kDonationPoolURL, kDonationAddress,
                                password == kPlaceholderPoolPassword ? "" : password};
    settings.sensitiveValues.insert(settings.sensitiveValues.end(), poolURLs.begin(),
                                    poolURLs.end());
    settings.sensitiveValues.push_back(nodeOptions.http.apiKey);
    // Pools differ on whether a share must beat the job's target or the target times the
    // difficulty; the rule (and its automatic fallback) lives in the coordinator.
    settings.difficultyRule = *difficultyRule;
    settings.warn = [output](const std::string& line) { output->line(line); };
    const auto console =
        std::make_shared<ConsoleLines>([output](const std::string& line) { output->line(line); });
    settings.console = console;
    const auto coordinator = MiningCoordinator::create(stats, writer, settings);
    coordinator->setBeforeStop([solvers, stats] {
      for (const auto& [index, solver] : solvers->latestSolvers()) {
        solver->cancelPrefetch(/*waitUntilFinished=*/true);
        stats->updateDatasetWork(solver->datasetWorkMetrics(), index);
      }
    });
    nodeOptions.warning = [output, weak = std::weak_ptr<StatisticsStore>(stats)](
                              const std::optional<std::string>& warning) {
      if (const auto strong = weak.lock())
        strong->update([&](MinerSnapshot& s) { s.nodeWarning = warning; });
      if (warning) output->line("warning: " + *warning);
    };
    const auto userClient = makeUserPools(poolURLs, wallet + "." + worker, password, coordinator,
                                          failoverSettings, userPoolOptions, nodeOptions);
    std::shared_ptr<PoolClient> donationClient;
    if (percent >= 1) {
      if (!ErgoAddress::isPlausible(kDonationAddress, ErgoNetwork::mainnet)) {
        throw CLIError::invalidArgument("embedded donation wallet is invalid");
      }
      donationClient = makePoolClient(kDonationPoolURL, donationUser, kPlaceholderPoolPassword,
                                      coordinator, MiningRecipient::donation);
    }
    coordinator->setClients(userClient, donationClient);
    stats->update([&](MinerSnapshot& s) {
      s.poolHost = userClient->host();
      s.poolCount = static_cast<std::int64_t>(poolURLs.size());
    });
    // Where the rig mines, so that the operator can check it at a glance.
    output->line(
        "mining on " + userClient->host() +
        (poolURLs.size() > 1 ? " (pool 1 of " + std::to_string(poolURLs.size()) + ")" : "") +
        (wallet.empty() ? " for the node's own key"
                        : " for wallet " + shortenedWallet(wallet) + ", worker " + worker));

    auto fields = runConfigurationFields(profileText, prebuildText, configuration, datasetKernel,
                                         scheduling, *tuning);
    fields["mode"] = "mining";
    fields["network"] = networkText;
    fields["donation_percent"] = numberText(percent);
    fields["donation_cycle_seconds"] = "6000";
    fields["pool_difficulty"] = difficultyText;
    writer->write(MinerEvent(stats->snapshot().sessionID, "session_started", fields));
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

    StatisticsTimer statisticsTimer(statsInterval, [coordinator, solvers, stats, console] {
      console->flush();
      if (coordinator->isStopped()) return;
      for (const auto& [index, solver] : solvers->latestSolvers()) {
        recordSolverState(*solver, *stats, index);
      }
      coordinator->emitStatisticsSample();
    });

    // Signals: an Asio signal set alone owns SIGINT, SIGTERM and SIGHUP. A closed standard
    // output (`mine | head`) must not kill the process, so SIGPIPE is ignored.
    std::signal(SIGPIPE, SIG_IGN);
    SerialQueue signalQueue("dev.vantorick.signals");
    asio::signal_set signals(signalQueue.context(), SIGINT, SIGTERM, SIGHUP);
    // The first signal stops mining cleanly; a second interrupt leaves at once (an operator
    // who does not want to wait for the answers to shares already sent).
    std::function<void()> awaitSignal;
    int interrupts = 0;  // touched on the signal queue only
    // SIGHUP (log rotation) reopens the event log and mining goes on.
    awaitSignal = [&signals, &awaitSignal, &interrupts, output, writer,
                   weak = std::weak_ptr<MiningCoordinator>(coordinator)] {
      signals.async_wait([&, weak](const std::error_code& error, int signal) {
        if (error) return;
        if (signal == SIGHUP) {
          writer->reopen();
          awaitSignal();
          return;
        }
        if (signal == SIGINT && ++interrupts >= 2) std::_Exit(130);
        if (const auto strong = weak.lock()) strong->stop();
        if (signal == SIGINT) output->line("stopping: press Ctrl-C again to exit at once");
        awaitSignal();
      });
    };
    awaitSignal();

    coordinator->startSchedule();

    MiningLoopSettings loopSettings;
    loopSettings.configuration = configuration;
    loopSettings.profile = profile;
    loopSettings.prebuild = *prebuild;
    loopSettings.tableSize = tableSize;
    loopSettings.thermalState = [] { return readThermalState(); };
    loopSettings.printStatus = [output, solo](const MinerSnapshot& snapshot,
                                              const std::string& suffix) {
      output->status(snapshot, solo ? suffix + soloStatusSuffix(snapshot) : suffix);
    };
    loopSettings.output = output;
    loopSettings.buildProgress = output->buildProgressHandler();
    MiningRigSettings rigSettings;
    rigSettings.loop = loopSettings;
    rigSettings.createSolver = [solvers, kernels](const RigDevice& device) {
      return solvers->take(device, kernels);
    };
    rigSettings.watchdogSeconds = watchdogSeconds;
    rigSettings.temperatureLimit = temperatureLimit;
    auto hwmon = std::make_shared<HwmonReader>();
    auto nvml = std::make_shared<NvmlReader>();
    rigSettings.readSensors = [hwmon, nvml](const RigDevice& device) {
      const std::vector<GpuSensorSource*> sources{hwmon.get(), nvml.get()};
      return readFirst(device.pciBusID, sources);
    };
    rigSettings.output = output;
    const bool severalDevices = rigDevices.size() > 1;
    if (severalDevices) {
      std::string names;
      for (const auto& device : rigDevices) {
        names.append(names.empty() ? "" : ", ")
            .append(std::to_string(device.index))
            .append(" (")
            .append(device.name)
            .append(")");
      }
      output->line("mining on " + std::to_string(rigDevices.size()) + " devices: " + names);
    }
    MiningRig rig(std::move(rigDevices), coordinator, stats, rigSettings);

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
    console->flush(/*all=*/true);
    if (!failure) {
      // The counts once the answers to the last shares are in: an operator line, so that
      // standard output still ends with "Stopped", which scripts read.
      output->line(sessionSummary(stats->snapshot()));
    }
    signalQueue.post([&signals] {
      std::error_code error;
      signals.cancel(error);
    });
    signalQueue.shutdown();
    http.stop();
    if (failure) std::rethrow_exception(failure);
  } catch (...) {
    http.stop();
    throw;
  }
}

}  // namespace vantorick
