#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "cli/mining/loop_report.hpp"
#include "cli/mining/mining_coordinator.hpp"
#include "core/gpu/solver.hpp"
#include "core/tuning/execution_configuration.hpp"

namespace vantorick {

enum class PrebuildMode { automatic, on, off };

template <>
struct EnumCases<PrebuildMode> {
  static constexpr std::array<std::pair<PrebuildMode, std::string_view>, 3> all{{
      {PrebuildMode::automatic, "auto"},
      {PrebuildMode::on, "on"},
      {PrebuildMode::off, "off"},
  }};
};

struct DatasetReadinessSettings {
  PrebuildMode prebuild = PrebuildMode::automatic;
  // Every build uses this table size instead of the height's own.
  std::optional<std::int64_t> tableSize;
  DatasetBuildProgressHandler buildProgress;  // the foreground builds'
};

// Keeps the dataset of the work being mined active on one device: the loop's own (foreground)
// builds, the background build of the next height, and, after builds cancelled by new blocks
// twice in a row, a lookahead build of the height after the newest. Used on the loop's thread.
class DatasetReadiness {
 public:
  DatasetReadiness(MetalAutolykosSolver& solver, MiningCoordinator& coordinator,
                   StatisticsStore& stats, LoopReport& report, DatasetReadinessSettings settings);

  // True once `work`'s dataset is active and its search can start; false when the work is
  // dropped (replaced during the build, failed, or the height before a lookahead build).
  // `ending` drops a cancelled build's commands in flight. A background or lookahead build
  // that fails for any reason but cancellation is thrown when asked for (`on`).
  bool prepare(const MiningWork& work, const std::function<bool()>& ending);
  // The search of prepared work ended: builds cancelled before it no longer count.
  void searched();
  // Reports a finished background build once, from its status; an automatically chosen
  // background build that failed is not tried again.
  void backgroundStatus(const std::optional<DatasetPrefetchStatus>& status);

 private:
  enum class Lookahead { none, ready, stale };
  Lookahead takeLookahead(std::int64_t height);
  void buildLookahead(std::int64_t height);
  std::optional<DatasetBuild> buildForeground(const MiningWork& work,
                                              const std::function<bool()>& ending);
  void countCancellation(const MiningWork& work, bool cancelled);
  void activate(const DatasetBuild& build, std::int64_t height);
  void startBackgroundBuild(std::int64_t height);
  void jobError(const std::string& message);

  MetalAutolykosSolver& solver_;
  MiningCoordinator& coordinator_;
  StatisticsStore& stats_;
  LoopReport& report_;
  const DatasetReadinessSettings settings_;

  bool lookaheadPending_ = false;
  std::int64_t lookaheadHeight_ = 0;
  std::int64_t coldCancellations_ = 0;
  bool prefetchEnabled_;
  bool prefetchReportPending_ = true;
  std::int64_t lastReportedPrefetchHeight_ = 0;
};

}  // namespace vantorick
