#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/gpu/solver.hpp"
#include "core/stats/miner_snapshot.hpp"
#include "core/stats/statistics_store.hpp"

namespace vantorick {

// What one flushed window gives the statistics.
struct BatchWindowRecord {
  std::int64_t nonces = 0;
  double gpuSeconds = 0;
  double wallSeconds = 0;
  double windowSeconds = 0;
};

// Completed search batches gathered into windows of 16; overlapping batches count once in
// wall time, and wall time already counted by an earlier window is not counted again. Owned
// by one loop and used from its thread only.
class BatchWindow {
 public:
  static constexpr std::int64_t size = 16;

  std::optional<BatchWindowRecord> add(const SearchBatch& batch, bool flush);
  BatchWindowRecord flush();
  bool empty() const { return batches_ == 0; }
  // The rate of the batches gathered so far (nonces over their wall time), before the window
  // is full; none while they cover no time.
  std::optional<double> rateSoFar() const;

 private:
  BatchWindowRecord measure() const;

  std::int64_t nonces_ = 0;
  std::int64_t batches_ = 0;
  std::vector<std::pair<double, double>> intervals_;
  double gpuSeconds_ = 0;
  std::optional<double> coveredUntil_;
};

// Event fields of a dataset that was just made active.
std::map<std::string, std::string> datasetActivationFields(const DatasetBuild& build,
                                                           std::int64_t height);

// The statistics record of an activation.
DatasetActivation datasetActivation(const DatasetBuild& build);

// Standard output as a terminal: whether it is one and its column count (0 when unknown).
struct TerminalInfo {
  bool isTerminal = false;
  int columns = 0;
};
TerminalInfo standardOutputTerminal();

// The columns a rewritten line may fill on a terminal: its width minus 1 (80 when unknown).
std::size_t terminalLineWidth(const TerminalInfo& terminal);
// What starts a rewritten line: on a terminal, a carriage return and an erase-line sequence;
// otherwise a carriage return.
const char* lineRewritePrefix(const TerminalInfo& terminal);

// The bytes that rewrite the status line: on a terminal an erase-line prefix and a line cut
// to the width minus 1 (80 columns when unknown); otherwise a carriage return and the full
// line.
std::string statusLineBytes(const MinerSnapshot& snapshot, const std::string& suffix,
                            const TerminalInfo& terminal);
void printStatusLine(const MinerSnapshot& snapshot, const std::string& suffix, std::ostream& out,
                     const TerminalInfo& terminal);

}  // namespace vantorick
