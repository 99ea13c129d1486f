/*
 * Builds the exceptions that the GPU solver throws and hands between threads. Each factory pairs a
 * kind, which code can branch on, with a finished message, and the private constructor keeps
 * callers from mixing the two freely. A failure met on one thread is flattened with failure(),
 * stored as plain data such as the result of a SearchSubmission, and rebuilt with restore() on the
 * thread that waits for it.
 */
#pragma once

#include <cstdint>
#include <string>

#include "core/common/error.hpp"

namespace vantorick {

// Errors of the GPU solver; the description is the message shown to the user.
class MetalSolverError : public Error {
 public:
  // Two factories, tooManyBuffers and bufferBelowElementGroup, share datasetLayout, so there the
  // kind alone does not tell the causes apart; only the text does.
  enum class Kind {
    functionMissing,
    pipeline,
    allocation,
    datasetLayout,
    invalidHeight,
    invalidNonceCount,
    invalidNonceRange,
    invalidThreadgroupSize,
    invalidPipelineDepth,
    invalidDatasetChunkSize,
    noDevice,
    commandEncoding,
    cancelled,
  };

  // The braced return converts implicitly through the private constructor, which must therefore
  // stay non-explicit; the other factories rely on the same form.
  static MetalSolverError functionMissing(const std::string& name) {
    return {Kind::functionMissing, "Metal function '" + name + "' is missing"};
  }
  static MetalSolverError pipeline(const std::string& text) {
    return {Kind::pipeline, "Metal pipeline creation failed: " + text};
  }
  // The headroom is mentioned in words only: `bytes` is printed as passed, with nothing added to
  // it here.
  static MetalSolverError allocation(std::uint64_t bytes, std::uint64_t available) {
    return {Kind::allocation, "Autolykos dataset needs " + std::to_string(bytes) +
                                  " bytes plus headroom; recommended working set is " +
                                  std::to_string(available) + " bytes"};
  }
  static MetalSolverError tooManyBuffers(std::int64_t tableSize, std::uint64_t bufferBytes,
                                         std::int64_t buffers, std::size_t supported) {
    return {Kind::datasetLayout,
            "Autolykos dataset of " + std::to_string(tableSize) + " elements needs " +
                std::to_string(buffers) + " buffers under the device's largest buffer of " +
                std::to_string(bufferBytes) + " bytes; the kernels support at most " +
                std::to_string(supported)};
  }
  static MetalSolverError bufferBelowElementGroup(std::int64_t tableSize, std::uint64_t bufferBytes,
                                                  std::uint64_t groupBytes) {
    return {Kind::datasetLayout, "Autolykos dataset of " + std::to_string(tableSize) +
                                     " elements cannot be split: the device's largest buffer of " +
                                     std::to_string(bufferBytes) +
                                     " bytes is below one element group of " +
                                     std::to_string(groupBytes) + " bytes"};
  }
  // Takes a signed 64-bit value so that a rejected height, such as -1 or 4294967296, is printed as
  // it was given instead of wrapped to 32 bits.
  static MetalSolverError invalidHeight(std::int64_t value) {
    return {Kind::invalidHeight,
            "Height must fit an unsigned 32-bit value, got " + std::to_string(value)};
  }
  static MetalSolverError invalidNonceCount(std::int64_t value) {
    return {Kind::invalidNonceCount, "Nonce count must be positive, got " + std::to_string(value)};
  }
  // Prints the start and the count separately, because their sum is the very value that may not
  // fit in 64 bits.
  static MetalSolverError invalidNonceRange(std::uint64_t base, std::int64_t count) {
    return {Kind::invalidNonceRange, "Nonce range starting at " + std::to_string(base) + " with " +
                                         std::to_string(count) + " values exceeds UInt64"};
  }
  static MetalSolverError invalidThreadgroupSize(std::int64_t value) {
    return {Kind::invalidThreadgroupSize,
            "Threadgroup size must be positive, got " + std::to_string(value)};
  }
  // The bounds are literal text. The upper one matches the solver's buildCommandSlots_, a
  // semaphore with a maximum of 4, so change them together.
  static MetalSolverError invalidPipelineDepth(std::int64_t value) {
    return {Kind::invalidPipelineDepth,
            "Pipeline depth must be in 1...4, got " + std::to_string(value)};
  }
  static MetalSolverError invalidDatasetChunkSize(std::int64_t value) {
    return {Kind::invalidDatasetChunkSize,
            "Dataset chunk size must be positive, got " + std::to_string(value)};
  }
  static MetalSolverError noDevice() { return {Kind::noDevice, "No Metal device is available"}; }
  static MetalSolverError commandEncoding() {
    return {Kind::commandEncoding, "Could not create a Metal command buffer or encoder"};
  }
  // Cancellation travels as an error like the others; a handler tells it from a real failure by
  // its kind.
  static MetalSolverError cancelled() {
    return {Kind::cancelled, "Metal dataset build was cancelled"};
  }

  Kind kind() const { return kind_; }

  // A plain copy for handing a failure to another thread; restore() throws it again there.
  struct Failure {
    // Both members are owned values, so a Failure stays valid after the exception it was taken
    // from is destroyed.
    Kind kind;
    std::string description;
  };
  Failure failure() const { return {kind_, std::string(what())}; }
  // Reuses the finished description instead of calling a factory again, which would repeat
  // prefixes such as "Metal pipeline creation failed: ". It returns the error; the throw is the
  // caller's.
  static MetalSolverError restore(const Failure& failure) {
    return {failure.kind, failure.description};
  }

 private:
  MetalSolverError(Kind kind, const std::string& description) : Error(description), kind_(kind) {}
  Kind kind_;
};

}  // namespace vantorick
