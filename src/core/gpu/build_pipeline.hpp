#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/gpu/solver_error.hpp"

namespace vantorick {

// What one build command reports: its GPU seconds, and a failure when it did not build all
// of its elements.
struct ChunkResult {
  double gpuSeconds = 0;
  std::optional<MetalSolverError::Failure> failure;
};

// Whether an error that ended a build is its cancellation.
bool isCancellation(const std::exception_ptr& error);
// The user-visible description of an error that ended a build.
std::string describeFailure(const std::exception_ptr& error);

// One build command in flight; completed once by its completion handler.
class BuildSubmission {
 public:
  explicit BuildSubmission(std::int64_t elementCount) : elementCount(elementCount) {}
  const std::int64_t elementCount;

  void complete(ChunkResult result);
  // Waits in steps of `interval`, asking `stop` after each empty one: the result, or nothing
  // once `stop` answers true.
  std::optional<ChunkResult> awaitUnless(const std::function<bool()>& stop,
                                         std::chrono::milliseconds interval);
  ChunkResult waitForever();

 private:
  std::mutex mutex_;  // guards result_
  std::condition_variable condition_;
  std::optional<ChunkResult> result_;
};

// The chunk loop shared by foreground and background builds: elements [first, end) in
// chunks, at most `depth` commands in flight, only the oldest awaited, so the elements
// reported built always form a contiguous prefix. After an error every command still in
// flight is drained (without asking `shouldStop`) before `run` returns.
struct ChunkPipeline {
  std::int64_t depth = 1;
  std::int64_t chunkElements = 1;
  // Foreground builds report the last failure; background builds keep the first.
  bool laterFailureReplacesError = false;
  std::chrono::milliseconds pollInterval{50};

  // Encodes one chunk; may throw.
  std::function<std::shared_ptr<BuildSubmission>(std::int64_t start, std::int64_t count)> encode;
  // True once the build is to be cancelled.
  std::function<bool()> shouldStop;
  // Called once when the build is cancelled, before in-flight commands are drained.
  std::function<void()> onCancel;
  // Called for every command that completed, in order: elements built (0 when it failed)
  // and its GPU seconds.
  std::function<void(std::int64_t elements, double gpuSeconds)> chunkDone;

  // The error that ended the build, if any.
  std::exception_ptr run(std::int64_t first, std::int64_t end) const;
};

}  // namespace vantorick
