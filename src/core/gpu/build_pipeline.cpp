/*
 * Runs a chunked build as a sliding window of GPU commands. `ChunkPipeline::run` encodes chunks
 * until `depth` of them are pending, then settles the oldest before it encodes more; each result
 * crosses from the completion handler to the loop through a `BuildSubmission`. Errors are kept as
 * `exception_ptr` and returned, so that the commands in flight can be drained first.
 */
#include "core/gpu/build_pipeline.hpp"

#include <algorithm>
#include <deque>

namespace vantorick {

bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const MetalSolverError& e) {
    return e.kind() == MetalSolverError::Kind::cancelled;
  } catch (...) {
    return false;
  }
}

std::string describeFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

void BuildSubmission::complete(ChunkResult result) {
  {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
  }
  // Notified after the lock is released, so that a woken waiter does not block on the mutex at
  // once.
  condition_.notify_all();
}

std::optional<ChunkResult> BuildSubmission::awaitUnless(const std::function<bool()>& stop,
                                                        std::chrono::milliseconds interval) {
  while (true) {
    {
      std::unique_lock lock(mutex_);
      if (condition_.wait_for(lock, interval, [this] { return result_.has_value(); })) {
        return result_;
      }
    }
    // Asked without the mutex, so a slow `stop` cannot hold up `complete`. A result that is
    // already there wins over `stop`.
    if (stop()) return std::nullopt;
  }
}

ChunkResult BuildSubmission::waitForever() {
  std::unique_lock lock(mutex_);
  condition_.wait(lock, [this] { return result_.has_value(); });
  return *result_;
}

std::exception_ptr ChunkPipeline::run(std::int64_t first, std::int64_t end) const {
  std::deque<std::shared_ptr<BuildSubmission>> pending;
  std::exception_ptr error;
  const auto cancel = [&] {
    if (onCancel) onCancel();
    error = std::make_exception_ptr(MetalSolverError::cancelled());
  };
  // Books one completed command; its failure becomes the error as the policy says.
  const auto settle = [&](const ChunkResult& result) {
    const auto elements = pending.front()->elementCount;
    pending.pop_front();
    chunkDone(result.failure ? 0 : elements, result.gpuSeconds);
    if (result.failure && (!error || laterFailureReplacesError)) {
      error = std::make_exception_ptr(MetalSolverError::restore(*result.failure));
    }
  };

  std::int64_t next = first;
  while (next < end && !error) {
    if (shouldStop()) {
      cancel();
      break;
    }
    if (static_cast<std::int64_t>(pending.size()) >= depth) {
      if (auto result = pending.front()->awaitUnless(shouldStop, pollInterval)) {
        settle(*result);
      } else {
        cancel();
      }
      // Goes back to the loop condition, so an error just settled or a cancellation ends the loop
      // before another chunk is encoded.
      continue;
    }
    // The last chunk may be short: 10 elements in chunks of 4 go out as 4, 4 and 2.
    const std::int64_t count = std::min(end - next, chunkElements);
    try {
      pending.push_back(encode(next, count));
    } catch (...) {
      // Held back rather than thrown on, because earlier commands are still in flight and must be
      // drained below.
      error = std::current_exception();
      break;
    }
    next += count;
  }
  while (!pending.empty() && !error) {
    if (auto result = pending.front()->awaitUnless(shouldStop, pollInterval)) {
      settle(*result);
    } else {
      cancel();
    }
  }
  // In-flight commands always finish before their slot can be reused or freed.
  while (!pending.empty()) settle(pending.front()->waitForever());
  return error;
}

}  // namespace vantorick
