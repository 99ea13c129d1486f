/*
 * Gets the dataset of the current work ready and decides when to build the next height ahead.
 * prepare() settles an earlier lookahead, runs the foreground build and activates it, which starts
 * the background build of the next height. Builds lost to new blocks raise coldCancellations_, and
 * two of them switch prepare() to a lookahead; a search that ends, or a lookahead that is met,
 * clears the count. prefetchEnabled_ gates both ways of building ahead.
 */
#include "cli/mining/dataset_readiness.hpp"

#include "cli/batch_window.hpp"
#include "core/common/number_text.hpp"

namespace vantorick {
namespace {

// The largest unsigned 32-bit value, 2^32 - 1. Building ahead needs h + 1 to stay within it, so at
// this height nothing is built ahead.
constexpr std::int64_t kMaximumHeight = 4294967295;

bool isCancellation(const MetalSolverError& error) {
  return error.kind() == MetalSolverError::Kind::cancelled;
}

}  // namespace

DatasetReadiness::DatasetReadiness(MetalAutolykosSolver& solver, MiningCoordinator& coordinator,
                                   StatisticsStore& stats, LoopReport& report,
                                   DatasetReadinessSettings settings)
    : solver_(solver),
      coordinator_(coordinator),
      stats_(stats),
      report_(report),
      settings_(std::move(settings)),
      prefetchEnabled_(settings_.prebuild != PrebuildMode::off) {}

bool DatasetReadiness::prepare(const MiningWork& work, const std::function<bool()>& ending) {
  const std::int64_t h = work.job.height;
  switch (takeLookahead(h)) {
    case Lookahead::stale:
      return false;  // still the old height; the new one is ready
    case Lookahead::none:
      // Two builds cancelled at heights 100 and 101 make the work for 102 build 103 instead. That
      // work is dropped, more work for 102 is stale, and work for 103 finds its dataset ready.
      if (prefetchEnabled_ && coldCancellations_ >= 2 && h <= kMaximumHeight - 1) {
        buildLookahead(h);
        return false;
      }
      break;
    case Lookahead::ready:
      break;
  }
  // A ready lookahead takes this path too: the solver is asked for that height again, and the work
  // is checked for being current before activation.
  const auto build = buildForeground(work, ending);
  if (!build) return false;
  activate(*build, h);
  return true;
}

void DatasetReadiness::searched() {
  coldCancellations_ = 0;
  lookaheadPending_ = false;
}

// With a lookahead pending for 103, height 103 is ready, 102 is stale, and 101 or 104 is none.
// Ready is given once: the height is set to 0, so asking again for 103 gives none.
DatasetReadiness::Lookahead DatasetReadiness::takeLookahead(std::int64_t h) {
  if (!lookaheadPending_) return Lookahead::none;
  if (h == lookaheadHeight_) {
    coldCancellations_ = 0;
    lookaheadHeight_ = 0;
    return Lookahead::ready;
  }
  if (lookaheadHeight_ > 0 && h == lookaheadHeight_ - 1) return Lookahead::stale;
  lookaheadHeight_ = 0;
  return Lookahead::none;
}

void DatasetReadiness::buildLookahead(std::int64_t h) {
  report_.state(DeviceState::building);
  report_.event("dataset_lookahead_started",
                {{"current_height", numberText(h)},
                 {"height", numberText(h + 1)},
                 {"cold_cancellations", numberText(coldCancellations_)}});
  try {
    const DatasetBuild build = solver_.buildDataset(
        h + 1, settings_.tableSize, /*preserveOnCancellation=*/false,
        [&] { return coordinator_.isLatestHeight(h, h + 1); }, settings_.buildProgress);
    stats_.recordDatasetActivation(datasetActivation(build));
    stats_.updateDatasetWork(solver_.datasetWorkMetrics(), report_.device());
    report_.event("dataset_lookahead_completed", datasetActivationFields(build, h + 1));
    prefetchEnabled_ = true;
    lookaheadHeight_ = h + 1;
    lookaheadPending_ = true;
  } catch (const MetalSolverError& error) {
    // A cancelled lookahead leaves coldCancellations_ as it was, so the next work tries a
    // lookahead again, one height further on.
    if (!isCancellation(error)) throw;
    lookaheadPending_ = false;
    prefetchEnabled_ = true;
  }
}

std::optional<DatasetBuild> DatasetReadiness::buildForeground(const MiningWork& work,
                                                              const std::function<bool()>& ending) {
  const std::int64_t h = work.job.height;
  report_.state(DeviceState::building);
  DatasetBuild build;
  try {
    // A new height keeps what was built for a return to this one; a stop keeps nothing.
    build = solver_.buildDataset(
        h, settings_.tableSize, /*preserveOnCancellation=*/true,
        [&] { return coordinator_.isLatestHeight(h); }, settings_.buildProgress, ending);
  } catch (const MetalSolverError& error) {
    // A device too small for the table: its rig says so and goes on without it.
    if (error.kind() == MetalSolverError::Kind::allocation) throw;
    // Failures other than a cancellation are reported and cost only this work; the caller goes on
    // with the next.
    if (!isCancellation(error)) {
      jobError(error.description());
      return std::nullopt;
    }
    countCancellation(work, /*cancelled=*/true);
    return std::nullopt;
  } catch (const Error& error) {
    jobError(error.description());
    return std::nullopt;
  }
  // The build's own check compares heights only, so a new job at the same height lets it finish;
  // its work is out of date all the same.
  if (!coordinator_.isCurrent(work)) {
    countCancellation(work, /*cancelled=*/false);
    return std::nullopt;
  }
  return build;
}

// A build that a new block made useless is cold: only those of the pool still mined count.
void DatasetReadiness::countCancellation(const MiningWork& work, bool cancelled) {
  const bool samePool =
      !coordinator_.isStopped() && coordinator_.activeRecipient() == work.recipient;
  const bool newHeight = cancelled || !coordinator_.isLatestHeight(work.job.height);
  // With a count of 1, a build lost to a new height makes it 2, while a replaced job at the same
  // height, a switch of pool or a stop sets it back to 0.
  coldCancellations_ = samePool && newHeight ? coldCancellations_ + 1 : 0;
  lookaheadPending_ = false;
}

void DatasetReadiness::activate(const DatasetBuild& build, std::int64_t h) {
  stats_.recordDatasetActivation(datasetActivation(build));
  stats_.updateDatasetWork(solver_.datasetWorkMetrics(), report_.device());
  if (build.source == DatasetBuildSource::prefetched) {
    // backgroundStatus() may already have reported this build. The pending flag and the last
    // height are shared between the two, so whichever comes first reports the completion and the
    // other stays silent.
    if (prefetchReportPending_ || lastReportedPrefetchHeight_ != h) {
      report_.event("dataset_prefetch_completed", {{"height", numberText(h)},
                                                   {"seconds", numberText(build.seconds)},
                                                   {"gpu_seconds", numberText(build.gpuSeconds)}});
      lastReportedPrefetchHeight_ = h;
    }
    prefetchReportPending_ = false;
  }
  // Clears the figures of the background build that led here, before the next one starts below.
  stats_.update([](MinerSnapshot& s) {
    s.prefetchHeight.reset();
    s.prefetchProgress = 0;
    s.prefetchBuildSeconds.reset();
    s.prefetchError.reset();
    s.lastError.reset();
  });
  report_.state(DeviceState::mining);
  report_.event("dataset_completed", datasetActivationFields(build, h));
  if (prefetchEnabled_ && h < kMaximumHeight) startBackgroundBuild(h);
}

void DatasetReadiness::startBackgroundBuild(std::int64_t h) {
  try {
    // When the solver returns false, nothing was started and the report flags stay as they are.
    if (solver_.prefetchDataset(h + 1, settings_.tableSize)) {
      report_.event("dataset_prefetch_started", {{"height", numberText(h + 1)}});
      prefetchReportPending_ = true;
      lastReportedPrefetchHeight_ = 0;
    }
  } catch (const Error& error) {
    // When building ahead was asked for, the failure goes to the caller. Otherwise mining goes on
    // without it, and clearing the flag also rules out lookahead builds.
    if (settings_.prebuild == PrebuildMode::on) throw;
    report_.event("dataset_prefetch_disabled", {{"reason", error.description()}});
    prefetchEnabled_ = false;
  }
}

void DatasetReadiness::backgroundStatus(const std::optional<DatasetPrefetchStatus>& status) {
  if (!status || !status->finished) return;
  // The completion of this height has been reported, here or in activate().
  if (!prefetchReportPending_ && status->height == lastReportedPrefetchHeight_) return;
  if (!status->errorDescription) {
    report_.event("dataset_prefetch_completed",
                  {{"height", numberText(status->height)},
                   {"seconds", numberText(status->seconds.value_or(0.0))},
                   {"gpu_seconds", numberText(status->gpuSeconds.value_or(0.0))}});
    lastReportedPrefetchHeight_ = status->height;
  } else {
    report_.event("dataset_prefetch_failed",
                  {{"height", numberText(status->height)}, {"message", *status->errorDescription}});
    // With `on` the flag stays set, so the next activation tries again.
    if (settings_.prebuild == PrebuildMode::automatic) prefetchEnabled_ = false;
  }
  prefetchReportPending_ = false;
}

// coldCancellations_ is left alone, since a failed job says nothing about new blocks.
void DatasetReadiness::jobError(const std::string& message) {
  report_.jobError(message);
  lookaheadPending_ = false;
}

}  // namespace vantorick
