/*
 * Compares the OpenCL dataset and search kernels with the CPU reference in AutolykosV2. The
 * dataset tests build elements into small buffers and compare them with datasetElement. The search
 * tests build whole small tables on the device, read them back and use hitFromTable to predict
 * which nonces qualify. Both suites take the lane width as their parameter and share one context
 * and library per width through GpuHarness::forLanes. The tests at the end do without the harness:
 * one checks the reciprocal arithmetic, the other makes its own context because it builds broken
 * and split libraries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>

#include "core/gpu/device_selection.hpp"
#include "core/gpu/solver_error.hpp"
#include "core/common/bytes.hpp"
#include "gpu_harness.hpp"

namespace vantorick {
namespace {

using testing_support::GpuHarness;
using testing_support::hitFromTable;

// The build variants under test: all four, or those VANTORICK_TEST_BUILD_VARIANTS names (kernel
// names, comma-separated). The stage on rusticl, whose compiler takes minutes over each
// 32-bit-pair kernel, leaves those to the stage under the simulator.
std::vector<DatasetKernel> testedBuildVariants() {
  std::vector<DatasetKernel> variants;
  const char* chosen = std::getenv("VANTORICK_TEST_BUILD_VARIANTS");
  for (const auto variant : {DatasetKernel::baseline, DatasetKernel::u32Pair,
                             DatasetKernel::u32PairInlineM, DatasetKernel::u32PairScalarM}) {
    const std::string name(kernelName(variant));
    // Commas are put around both the list and the name so that a name matches a whole element.
    // Otherwise a list with buildDatasetU32PairInlineM would also select buildDatasetU32Pair,
    // which is its prefix. Blanks beside a comma keep a name from matching. When the variable is
    // unset every variant is chosen.
    if (!chosen || ("," + std::string(chosen) + ",").find("," + name + ",") != std::string::npos) {
      variants.push_back(variant);
    }
  }
  return variants;
}

const Bytes kMessage =
    *bytesFromHex("548c3e602a8f36f8f2738f5f643b02425038044d98543a51cabaa9785e7e864f");

// The kernels take the message as limbs while the CPU reference hashes its bytes; both forms come
// from kMessage, so the two sides work on the same input.
UInt256::Limbs messageLimbs() {
  return UInt256::fromBigEndian(kMessage).limbs();
}

// The test parameter is the lane width. The harness behind gpu() outlives a single test, so tests
// must not leave changes in it, such as a raised noAbort flag.
class KernelTest : public testing::TestWithParam<int> {
 protected:
  GpuHarness& gpu() { return GpuHarness::forLanes(GetParam()); }
};

// Single elements at chosen indexes of full-height tables, each written into a small buffer
// that holds it alone (the table itself would not fit a device's largest allocation): element
// k of the sorted indexes goes to slot k, the buffer standing for elements from index - k on.
TEST_P(KernelTest, EveryBuildVariantMatchesTheReference) {
  // A fixed seed gives the same indexes on each run, so a failure can be repeated.
  std::mt19937_64 rng(5);
  for (const std::uint32_t height : {614400u, 1900000u}) {
    const auto n = static_cast<std::uint32_t>(AutolykosV2::calcN(2, height));
    // The set drops duplicates, so the loop below runs until there are eight distinct indexes. The
    // first two and the last element of the table are among them as edge cases.
    std::set<std::uint32_t> chosen{0, 1, n - 1};
    while (chosen.size() < 8) chosen.insert(static_cast<std::uint32_t>(rng() % n));
    const std::vector<std::uint32_t> indexes(chosen.begin(), chosen.end());
    const auto slots = static_cast<std::uint32_t>(indexes.size());
    for (const auto variant : testedBuildVariants()) {
      auto elements = gpu().context->makeBuffer(32 * slots, gpu::Storage::deviceOnly);
      DatasetBuildKernel kernel(*gpu().context, variant);
      gpu().run([&](gpu::CommandBuffer& c) {
        for (std::uint32_t k = 0; k < slots; ++k) {
          // Each dispatch builds one element. The last argument is the index at which the buffer
          // is taken to start, so the element lands in slot indexes[k] - (indexes[k] - k) = k. The
          // indexes are sorted and distinct, so indexes[k] is at least k and the unsigned
          // difference cannot wrap.
          kernel.encode(c, *elements, height, n, indexes[k], *gpu().constantM,
                        gpu().noAbort->buffer(), 1, 64, indexes[k] - k);
        }
      });
      const auto built = gpu().readElements(*elements, 0, slots);
      for (std::uint32_t k = 0; k < slots; ++k) {
        EXPECT_EQ(built[k], AutolykosV2::datasetElement(indexes[k], height))
            << kernelName(variant) << " height " << height << " index " << indexes[k];
      }
    }
  }
}

// A dispatch that starts at an offset, whose count is not a multiple of the group size
// or the lane width, writes exactly its elements below the table size and nothing else.
TEST_P(KernelTest, DispatchWritesExactlyItsElements) {
  constexpr std::uint32_t kSlots = 96, kStart = 5, kCount = 37;
  // The dispatch covers elements 5 to 41. A table of 96 takes them all; a table of 20 ends inside
  // the range, so just 5 to 19 may be written.
  for (const std::uint32_t tableSize : {96u, 20u}) {
    for (const auto variant : testedBuildVariants()) {
      auto dataset = gpu().context->makeBuffer(32 * kSlots, gpu::Storage::hostVisible);
      // The marker bytes are uploaded before the dispatch, so an element the kernel leaves alone
      // comes back as 0xab and a stray write can be seen.
      std::memset(dataset->contents(), 0xab, 32 * kSlots);
      DatasetBuildKernel kernel(*gpu().context, variant);
      gpu().run([&](gpu::CommandBuffer& c) {
        c.upload(*dataset, 0, 32 * kSlots);
        kernel.encode(c, *dataset, 614400, tableSize, kStart, *gpu().constantM,
                      gpu().noAbort->buffer(), kCount, 16);
        c.download(*dataset, 0, 32 * kSlots);
      });
      const auto* words = static_cast<const std::uint32_t*>(dataset->contents());
      for (std::uint32_t i = 0; i < kSlots; ++i) {
        UInt256::Limbs limbs;
        std::copy(words + 8 * i, words + 8 * i + 8, limbs.begin());
        if (i >= kStart && i < std::min(kStart + kCount, tableSize)) {
          EXPECT_EQ(UInt256(limbs), AutolykosV2::datasetElement(i, 614400))
              << kernelName(variant) << " element " << i;
        } else {
          // The first 32-bit limb stands for the whole element here: a written element would have
          // to match the marker by chance to pass.
          EXPECT_EQ(limbs[0], 0xababababu) << kernelName(variant) << " wrote element " << i;
        }
      }
    }
  }
}

// Once the abort flag is up, a dispatch writes nothing.
TEST_P(KernelTest, RaisedAbortFlagSkipsTheWholeDispatch) {
  AbortFlag abort(*gpu().context);
  // The flag goes up before anything is encoded, so the kernel finds it raised from its first
  // work-item on.
  abort.raise();
  for (const auto variant : testedBuildVariants()) {
    auto dataset = gpu().context->makeBuffer(32 * 64, gpu::Storage::hostVisible);
    std::memset(dataset->contents(), 0xab, 32 * 64);
    DatasetBuildKernel kernel(*gpu().context, variant);
    gpu().run([&](gpu::CommandBuffer& c) {
      c.upload(*dataset, 0, 32 * 64);
      kernel.encode(c, *dataset, 614400, 64, 0, *gpu().constantM, abort.buffer(), 64, 16);
      c.download(*dataset, 0, 32 * 64);
    });
    const auto* bytes = static_cast<const std::uint8_t*>(dataset->contents());
    EXPECT_TRUE(std::all_of(bytes, bytes + 32 * 64, [](auto b) { return b == 0xab; }))
        << kernelName(variant);
  }
}

// One range of nonces to search: count nonces from baseNonce on, in the table of tableSize
// elements that SetUp made.
struct SearchCase {
  std::uint32_t tableSize;
  std::uint64_t baseNonce;
  std::uint64_t count;
};

class SearchTest : public KernelTest {
 protected:
  void SetUp() override {
    const std::uint32_t height = 614400;
    // The sizes cover the modulo step: 1, where every index is 0, a power of two, and a size that
    // is not one. SetUp runs before each test, so the tables are built anew every time.
    for (const std::uint32_t n : {1u, 4096u, 3001u}) {
      auto& table = tables_[n];
      table.dataset = gpu().buildDataset(DatasetKernel::baseline, height, n);
      table.elements = gpu().readElements(*table.dataset, 0, n);
    }
  }
  // The same elements twice: on the device for the kernels to read, and on the host for
  // hitFromTable.
  struct Table {
    std::shared_ptr<gpu::Buffer> dataset;
    std::vector<UInt256> elements;
  };
  std::map<std::uint32_t, Table> tables_;
};

// The table hit agrees with the reference itself before it serves as the oracle.
TEST_P(SearchTest, TableOracleAgreesWithTheReference) {
  for (const auto& [n, table] : tables_) {
    for (const std::uint64_t nonce : {0ULL, 12345ULL, 0xffffffffffffffffULL}) {
      EXPECT_EQ(hitFromTable(table.elements, kMessage, nonce).hit,
                AutolykosV2::hit(kMessage, testing_support::nonceBytes(nonce), 614400, n))
          << n << " " << nonce;
    }
  }
}

// At one lane both gather forms, whichever the device's kind selects by default.
TEST_P(SearchTest, CandidatesEqualTheReferenceExactly) {
  // The second case has a base nonce above 32 bits and an odd count, which no lane width above one
  // divides. The last starts at 2^64 - 1000 and ends on the highest nonce, 2^64 - 1, without
  // wrapping to 0.
  const SearchCase cases[] = {{4096, 0, 2000},
                              {3001, (1ULL << 40) + 3, 1501},
                              {1, 77, 300},
                              {4096, 0xffffffffffffffffULL - 999, 1000}};
  // A null library stands for the one the context already holds; the other entries keep their own
  // library alive while their kernel is used.
  std::vector<std::pair<std::string, std::shared_ptr<gpu::Library>>> forms{{"default", nullptr}};
  if (GetParam() == 1) {
    for (const char* form : {"GATHER_INDEXES_FIRST=0", "GATHER_INDEXES_FIRST=1"}) {
      forms.emplace_back(form, gpu().context->buildLibraryVariant(kernelLibrarySource(), {form}));
    }
  }
  for (const auto& [form, library] : forms) {
    // The last argument, 1, is the number of buffers the dataset is split over, which must match
    // the DatasetBuffers passed to the search below.
    auto kernel =
        library ? NonceSearchKernel(*gpu().context, SearchKernel::search, std::nullopt, *library, 1)
                : NonceSearchKernel(*gpu().context, SearchKernel::search);
    for (const auto& c : cases) {
      const auto& table = tables_.at(c.tableSize);
      std::vector<std::pair<UInt256, std::uint64_t>> hits;
      for (std::uint64_t k = 0; k < c.count; ++k) {
        hits.emplace_back(hitFromTable(table.elements, kMessage, c.baseNonce + k).hit,
                          c.baseNonce + k);
      }
      std::sort(hits.begin(), hits.end());
      // The target equals the 100th smallest hit: exactly the 99 below it qualify.
      const std::size_t rank = std::min<std::size_t>(99, hits.size() - 1);
      const UInt256 target = hits[rank].first;
      std::set<std::uint64_t> expected;
      for (const auto& [hit, nonce] : hits) {
        // The comparison is strict, so a hit equal to the target does not count. In the table of
        // one element all 300 nonces sum the same element and share one hit, the target equals it,
        // and the expected set is empty.
        if (hit < target) expected.insert(nonce);
      }
      const auto outcome = gpu().search(kernel, DatasetBuffers{{table.dataset.get()}, 32},
                                        messageLimbs(), target, c.baseNonce, c.tableSize, c.count);
      // The count and the set catch different errors: a nonce reported twice raises the count but
      // not the set, and a wrong nonce changes the set alone. At most 99 nonces qualify, so the
      // 256 result slots hold them all.
      EXPECT_EQ(outcome.count, expected.size()) << form << " table " << c.tableSize;
      EXPECT_EQ(std::set<std::uint64_t>(outcome.nonces.begin(), outcome.nonces.end()), expected)
          << form << " table " << c.tableSize;
    }
  }
}

TEST_P(SearchTest, MoreThan256QualifyingNoncesKeepCounting) {
  const auto& table = tables_.at(4096);
  const std::uint64_t base = 1000;
  // With the largest target all 700 nonces are expected to qualify, far more than there are slots.
  const auto outcome = gpu().search(SearchKernel::search, *table.dataset, messageLimbs(),
                                    UInt256::max(), base, 4096, 700);
  EXPECT_EQ(outcome.count, 700u);
  const std::set<std::uint64_t> stored(outcome.nonces.begin(), outcome.nonces.end());
  // 256 different nonces show that no slot was left unwritten with an old value repeated and that
  // no nonce was stored twice.
  EXPECT_EQ(stored.size(), 256u);
  for (const auto nonce : stored) {
    EXPECT_GE(nonce, base);
    EXPECT_LT(nonce, base + 700);
  }
}

TEST_P(SearchTest, GatherOnlyRecordsExactSumMatches) {
  const auto& table = tables_.at(3001);
  const std::uint64_t chosen = 421;
  // The gather variant compares the sum of the gathered elements with the target for equality, so
  // the exact sum of nonce 421 is passed as the target. The search covers 400 to 463, and 421 is
  // the one match.
  const UInt256 sum = hitFromTable(table.elements, kMessage, chosen).sum;
  const auto outcome =
      gpu().search(SearchKernel::gatherOnly, *table.dataset, messageLimbs(), sum, 400, 3001, 64);
  EXPECT_EQ(outcome.count, 1u);
  EXPECT_EQ(outcome.nonces, std::vector<std::uint64_t>{chosen});
  // A hit below the target means nothing to the gather variant.
  const auto none = gpu().search(SearchKernel::gatherOnly, *table.dataset, messageLimbs(),
                                 UInt256::max(), 400, 3001, 64);
  EXPECT_EQ(none.count, 0u);
}

// With the abort flag up no work-item searches: nothing is found, and every nonce is counted
// skipped once, including those of a last work-item that covers fewer than LANES. A flag that
// is down changes nothing (the other search tests run with one).
TEST_P(SearchTest, RaisedAbortFlagSkipsEveryNonceOfBothKernels) {
  AbortFlag abort(*gpu().context);
  abort.raise();
  const auto& table = tables_.at(4096);
  for (const auto variant : {SearchKernel::search, SearchKernel::gatherOnly}) {
    // With 8 lanes 1003 nonces need 126 work-items and the last covers 3; with 16 lanes they need
    // 63 and the last covers 11. Counting skipped work-items times the lane width would give 1008
    // in both cases.
    for (const std::uint64_t count : {1ULL, 700ULL, 1003ULL}) {
      const auto outcome = gpu().search(variant, *table.dataset, messageLimbs(), UInt256::max(),
                                        1000, 4096, count, 64, &abort);
      EXPECT_EQ(outcome.count, 0u) << kernelName(variant) << " " << count;
      EXPECT_EQ(outcome.skipped, count) << kernelName(variant) << " " << count;
    }
  }
  // The same kind of search without the raised flag falls back to the harness's flag, which is
  // down, and finds everything. This shows that the zero counts above come from the flag.
  const auto searched = gpu().search(SearchKernel::search, *table.dataset, messageLimbs(),
                                     UInt256::max(), 1000, 4096, 700, 64);
  EXPECT_EQ(searched.count, 700u);
  EXPECT_EQ(searched.skipped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Lanes, KernelTest, testing::ValuesIn(testing_support::testedLaneWidths()),
                         [](const auto& info) { return "lanes" + std::to_string(info.param); });
// SearchTest needs an instantiation of its own although it derives from KernelTest; the tests of
// the base suite are not run again for it.
INSTANTIATE_TEST_SUITE_P(Lanes, SearchTest, testing::ValuesIn(testing_support::testedLaneWidths()),
                         [](const auto& info) { return "lanes" + std::to_string(info.param); });

// The reciprocals are 2^64 / n and 2^32 / n rounded down: for 4096 = 2^12 that gives 2^52 and
// 2^20, and for 2^32 - 1 the 32-bit one is just 1. For n = 1 the quotients would not fit their
// types, so the result equals the default-constructed parameters.
TEST(SearchModuloTest, ReciprocalsFollowTheFloorRule) {
  EXPECT_EQ(SearchModuloParameters::forTableSize(1), SearchModuloParameters{});
  EXPECT_EQ(SearchModuloParameters::forTableSize(4096).reciprocal64, 1ULL << 52);
  EXPECT_EQ(SearchModuloParameters::forTableSize(4096).reciprocal32, 1u << 20);
  EXPECT_EQ(SearchModuloParameters::forTableSize(3).reciprocal64, 0x5555555555555555ULL);
  EXPECT_EQ(SearchModuloParameters::forTableSize(3).reciprocal32, 0x55555555u);
  EXPECT_EQ(SearchModuloParameters::forTableSize(4294967295ULL).reciprocal32, 1u);
}

}  // namespace
}  // namespace vantorick

namespace vantorick {
namespace {

TEST(KernelLibraryTest, BuildFailuresAndMissingKernelsAreTypedErrors) {
  const auto devices = gpu::allDevices();
  const auto index = gpu::defaultDeviceIndex(devices, std::nullopt);
  ASSERT_TRUE(index);
  gpu::ComputeContext context(devices[*index]);
  try {
    // The undeclared name makes the compiler fail, and its spelling serves below to prove that the
    // build log is part of the error text.
    context.buildLibrary("__kernel void broken(__global uint* x) { x[0] = undeclared; }", 1);
    FAIL() << "a broken library built";
  } catch (const gpu::GPUError& error) {
    EXPECT_EQ(error.kind(), gpu::GPUError::Kind::build);
    const std::string text = error.what();
    EXPECT_TRUE(text.starts_with("CL_BUILD_PROGRAM_FAILURE")) << text;
    EXPECT_NE(text.find("undeclared"), std::string::npos) << text;  // the build log
  }
  // The failed build leaves the context usable: the real library is built in the same one.
  context.buildLibrary(kernelLibrarySource(), 1);
  try {
    context.makePipeline("noSuchKernel");
    FAIL() << "a missing kernel was found";
  } catch (const gpu::GPUError& error) {
    EXPECT_EQ(error.kind(), gpu::GPUError::Kind::missingKernel);
    EXPECT_EQ(std::string(error.what()), "noSuchKernel");
  }
  for (const char* name : {"buildDataset", "buildDatasetU32Pair", "buildDatasetU32PairInlineM",
                           "buildDatasetU32PairScalarM", "searchNonces", "gatherOnlyNonces"}) {
    EXPECT_NO_THROW(context.makePipeline(name)) << name;
  }
  // A split layout's program holds the two searches only, and its kernels refuse a dataset
  // of another layout.
  const auto split = buildSplitSearchLibrary(context, 2);
  // Passing a library makes the lookup use that program instead of the context's own, which does
  // hold buildDataset. The failure below therefore shows that no fallback takes place.
  EXPECT_NO_THROW(context.makePipeline("gatherOnlyNonces", std::nullopt, split.get()));
  try {
    context.makePipeline("buildDataset", std::nullopt, split.get());
    FAIL() << "a build kernel in a split program";
  } catch (const gpu::GPUError& error) {
    EXPECT_EQ(error.kind(), gpu::GPUError::Kind::missingKernel);
  }
  NonceSearchKernel kernel(context, SearchKernel::search, std::nullopt, *split, 2);
  auto queue = context.makeQueue();
  auto buffer = context.makeBuffer(64, gpu::Storage::hostVisible);
  auto commands = queue->makeCommandBuffer();
  try {
    // A single buffer converts to a one-buffer dataset, while the kernel was made for two. One
    // small buffer can stand in for every argument because encode throws on the layout and nothing
    // is committed.
    kernel.encode(*commands, *buffer, {}, {}, *buffer, *buffer, *buffer, 0, 2,
                  SearchModuloParameters::forTableSize(2), 1, 1);
    FAIL() << "a one-buffer dataset encoded for two";
  } catch (const gpu::GPUError& error) {
    EXPECT_EQ(std::string(error.what()), "searchNonces is compiled for 2 dataset buffers, not 1");
  }
}

}  // namespace
}  // namespace vantorick
