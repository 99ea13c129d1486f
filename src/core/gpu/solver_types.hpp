/*
 * Defines the choices that configure the solver and label its builds, each with a table pairing
 * its values with their texts.
 */
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "core/common/enum_text.hpp"

namespace vantorick {

enum class DatasetKernel { baseline, u32Pair, u32PairInlineM, u32PairScalarM };
enum class SearchKernel { search, gatherOnly };
// Only overlap gives dataset builds a command queue of their own beside the search queue.
enum class DatasetScheduling { serialized, overlap };
enum class DatasetBuildSource { built, prefetched, cached };

template <>
struct EnumCases<DatasetKernel> {
  // The texts are not the enumerator names (u32Pair is "u32pair"), so renaming an enumerator
  // leaves them unchanged. The array size must grow with the enum: too small fails to compile,
  // while too large silently adds a pair of baseline and an empty text.
  static constexpr std::array<std::pair<DatasetKernel, std::string_view>, 4> all{{
      {DatasetKernel::baseline, "baseline"},
      {DatasetKernel::u32Pair, "u32pair"},
      {DatasetKernel::u32PairInlineM, "u32pair-inline-m"},
      {DatasetKernel::u32PairScalarM, "u32pair-scalar-m"},
  }};
};

template <>
struct EnumCases<SearchKernel> {
  static constexpr std::array<std::pair<SearchKernel, std::string_view>, 2> all{{
      {SearchKernel::search, "search"},
      {SearchKernel::gatherOnly, "gather-only"},
  }};
};

template <>
struct EnumCases<DatasetScheduling> {
  static constexpr std::array<std::pair<DatasetScheduling, std::string_view>, 2> all{{
      {DatasetScheduling::serialized, "serialized"},
      {DatasetScheduling::overlap, "overlap"},
  }};
};

template <>
struct EnumCases<DatasetBuildSource> {
  static constexpr std::array<std::pair<DatasetBuildSource, std::string_view>, 3> all{{
      {DatasetBuildSource::built, "built"},
      {DatasetBuildSource::prefetched, "prefetched"},
      {DatasetBuildSource::cached, "cached"},
  }};
};

}  // namespace vantorick
