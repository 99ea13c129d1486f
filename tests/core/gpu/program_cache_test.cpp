// Compiled kernel programs kept across runs, on PoCL: a second solver compiles nothing and its
// program searches as the CPU reference does; a bad file is dropped with one warning and
// rebuilt; a directory that is not ours alone is refused.
#include "core/gpu/program_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/common/bytes.hpp"
#include "core/common/private_files.hpp"
#include "core/gpu/solver.hpp"
#include "core/pow/autolykos.hpp"
#include "gpu_harness.hpp"

namespace vantorick {
namespace {

namespace fs = std::filesystem;
using testing_support::hitFromTable;

// Makes a directory of its own for each test and removes it with everything inside when the scope
// ends, also when an ASSERT returns early.
struct TemporaryDirectory {
  TemporaryDirectory() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string that
    // outlives the call.
    std::string pattern = (fs::temp_directory_path() / "program-cache-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TemporaryDirectory() {
    std::error_code error;
    // The error_code overload reports a failed removal instead of throwing, which a destructor
    // must not do.
    fs::remove_all(path, error);
  }
  fs::path path;
};

// One run's cache: a fresh object per run, as a new process has, and the warnings it gave.
struct CachedRun {
  // Creating the solver is what loads or compiles the program, so the cache's counters and the
  // warnings can be checked as soon as the constructor returns.
  explicit CachedRun(const fs::path& directory)
      : cache(std::make_shared<gpu::ProgramBinaryCache>(directory, [this](const std::string& w) {
          std::lock_guard lock(mutex);
          warnings.push_back(w);
        })) {
    SolverConfiguration c;
    c.synchronousBuildChunkElements = 4096;
    c.datasetKernel = DatasetKernel::baseline;
    c.programCache = cache;
    solver = MetalAutolykosSolver::create(MetalAutolykosSolver::systemDefaultDevice(), c);
  }
  std::shared_ptr<gpu::ProgramBinaryCache> cache;
  std::shared_ptr<MetalAutolykosSolver> solver;
  std::mutex mutex;
  std::vector<std::string> warnings;
};

// Lists every entry, not just program files, so a count of one also shows that nothing else was
// left behind. The iteration order is unspecified and a missing directory throws.
std::vector<fs::path> programFiles(const fs::path& directory) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(directory)) files.push_back(entry.path());
  return files;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeAll(const fs::path& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are written out
  // before the next run opens the file. Truncating an existing file keeps its permissions.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The dataset elements equal the reference, and a search finds exactly the reference's
// candidates.
void expectReferenceSearch(MetalAutolykosSolver& solver) {
  const Bytes message =
      *bytesFromHex("548c3e602a8f36f8f2738f5f643b02425038044d98543a51cabaa9785e7e864f");
  const std::int64_t n = 4096;
  const std::int64_t height = 614400;
  solver.buildDataset(height, n, false);
  std::vector<std::int64_t> all(n);
  for (std::int64_t i = 0; i < n; ++i) all[i] = i;
  const auto table = solver.datasetElements(all);
  // The hits below are computed from the table read back from the device, so three samples (0,
  // 2048 and 4095) tie it to the reference first. A failed ASSERT leaves only this helper, not the
  // calling test.
  for (const std::int64_t i : {std::int64_t{0}, n / 2, n - 1}) {
    ASSERT_EQ(table[i], AutolykosV2::datasetElement(i, height)) << i;
  }
  std::vector<std::pair<UInt256, std::uint64_t>> hits;
  for (std::uint64_t nonce = 5000; nonce < 5500; ++nonce) {
    hits.emplace_back(hitFromTable(table, message, nonce).hit, nonce);
  }
  std::sort(hits.begin(), hits.end());
  std::vector<std::uint64_t> expected;
  for (std::size_t i = 0; i < 50; ++i) expected.push_back(hits[i].second);
  std::sort(expected.begin(), expected.end());
  // A hit must be strictly below the target. With the 51st smallest of the 500 hits as target,
  // exactly the 50 before it qualify. They were sorted again by nonce because the search returns
  // its candidates in that order.
  EXPECT_EQ(solver.search(message, hits[50].first, 5000, 500, std::nullopt).candidates, expected);
}

TEST(ProgramCacheTest, ASecondRunCompilesNothingAndSearchesAsTheReference) {
  TemporaryDirectory temporary;
  // Does not exist yet: the cache has to create it, and the permissions checked below are the ones
  // it chose.
  const fs::path directory = temporary.path / "dev.vantorick";
  {
    // The inner scope destroys the first solver and cache, so only the file on disk can serve the
    // second run.
    CachedRun cold(directory);
    EXPECT_EQ(cold.cache->builtFromSource(), 1);
    EXPECT_EQ(cold.cache->loaded(), 0);
    EXPECT_TRUE(cold.warnings.empty());
  }
  const auto files = programFiles(directory);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::status(directory).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  CachedRun warm(directory);
  EXPECT_EQ(warm.cache->builtFromSource(), 0);
  EXPECT_EQ(warm.cache->loaded(), 1);
  EXPECT_TRUE(warm.warnings.empty());
  expectReferenceSearch(*warm.solver);
}

// A valid envelope around bytes the driver cannot use.
std::string withForeignBinary(const std::string& file) {
  std::size_t at = file.find('\n') + 1;                // the format line
  const auto keyLength = std::stoul(file.substr(at));  // the key's length
  // The key is skipped by its length, so a newline inside it does no harm. If the length line "10"
  // starts at 8, its newline is at 10, the key fills 11 to 20, its newline is at 21 and the size
  // line starts at 22.
  at = file.find('\n', at) + 1 + keyLength + 1;        // past the key
  const std::string binary = "not a program for any device";
  // The size (28 here) and digest are computed anew for the replacement and the key is kept, so
  // the file passes the cache's own checks and only the driver can reject it.
  return file.substr(0, at) + std::to_string(binary.size()) + " " + sha256Hex(binary) + "\n" +
         binary;
}

TEST(ProgramCacheTest, ABadFileIsDroppedWithOneWarningAndRebuilt) {
  struct Case {
    const char* name;
    std::string (*spoil)(const std::string& file);
    const char* warning;
  };
  const Case cases[] = {
      {"truncated", [](const std::string& f) { return f.substr(0, f.size() / 2); }, "is corrupt"},
      {"a flipped byte",
       [](const std::string& f) {
         std::string spoilt = f;
         // XOR with a nonzero mask always changes the byte, while the file's length stays the
         // same, so the recorded size cannot reveal the damage.
         spoilt[spoilt.size() - 7] ^= 0x20;
         return spoilt;
       },
       "is corrupt"},
      {"not a cache file", [](const std::string&) { return std::string("hello\n"); }, "is corrupt"},
      {"refused by the driver", withForeignBinary, "was refused by the driver"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory temporary;
    const fs::path directory = temporary.path / "cache";
    { CachedRun cold(directory); }
    // Throws if the cold run stored nothing, rather than reading past an empty list.
    const auto file = programFiles(directory).at(0);
    const std::string good = readAll(file);
    writeAll(file, c.spoil(good));
    {
      CachedRun spoilt(directory);
      ASSERT_EQ(spoilt.warnings.size(), 1u);
      EXPECT_NE(spoilt.warnings[0].find(file.string() + " " + c.warning), std::string::npos)
          << spoilt.warnings[0];
      EXPECT_EQ(spoilt.cache->builtFromSource(), 1);
      EXPECT_EQ(spoilt.cache->loaded(), 0);
      expectReferenceSearch(*spoilt.solver);
    }
    // Replaced by the rebuild: the next run uses it.
    CachedRun next(directory);
    EXPECT_TRUE(next.warnings.empty());
    EXPECT_EQ(next.cache->loaded(), 1);
    EXPECT_EQ(next.cache->builtFromSource(), 0);
  }
}

TEST(ProgramCacheTest, ADirectoryNotOursAloneIsRefusedAsTheAutotuneCacheIs) {
  struct Case {
    const char* name;
    bool foreignOwner;
    fs::perms mode;
  };
  const Case cases[] = {
      {"writable by others", false, fs::perms::all},
      {"writable by the group", false, fs::perms::owner_all | fs::perms::group_all},
      {"owned by another user", true, fs::perms::owner_all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory temporary;
    const fs::path directory = temporary.path / "cache";
    fs::create_directory(directory);
    // Set explicitly because the umask can strip group and other bits from a newly created
    // directory.
    fs::permissions(directory, c.mode);
    if (c.foreignOwner) {
      // The skip returns from the whole test, so this case stays last, after the two that need no
      // privileges.
      if (geteuid() != 0) GTEST_SKIP() << "giving a directory away takes root";
      ASSERT_EQ(chown(directory.c_str(), 65534, 65534), 0);
    }
    // Had the first run stored its program despite the refusal, the second would load it and
    // compile nothing.
    for (int runs = 0; runs < 2; ++runs) {
      CachedRun run(directory);
      ASSERT_EQ(run.warnings.size(), 1u);
      EXPECT_NE(run.warnings[0].find("kernel program cache directory " + directory.string()),
                std::string::npos);
      EXPECT_EQ(run.cache->builtFromSource(), 1);
      EXPECT_EQ(run.cache->loaded(), 0);
    }
    EXPECT_TRUE(programFiles(directory).empty());
  }
}

}  // namespace
}  // namespace vantorick
