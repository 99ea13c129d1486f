#include "cli/execution_options.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <map>

namespace vantorick {
namespace {

ParsedCommandLine parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "tune");
  return parseCommandLine(arguments);
}

template <typename Call>
std::string errorOf(Call&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

GPUArchitectureFingerprint device(std::int64_t searchWidth, std::int64_t searchMax,
                                  std::int64_t buildWidth, std::int64_t buildMax) {
  return GPUArchitectureFingerprint::make("d", "a", std::nullopt, std::nullopt, searchWidth,
                                          searchMax, buildWidth, buildMax, "os");
}

TEST(ExecutionOptionsTest, ThreadgroupOverridesAgainstTheDevice) {
  struct Case {
    std::optional<std::int64_t> search, dataset;
    GPUArchitectureFingerprint fingerprint;
    std::string error;
  };
  const std::string searchMessage = "invalid argument: --threadgroup-size must be a multiple of ";
  const std::string datasetMessage =
      "invalid argument: --dataset-threadgroup-size must be a multiple of ";
  const Case cases[] = {
      {std::nullopt, std::nullopt, device(0, 0, 0, 0), "no error"},
      {256, 64, device(32, 1024, 64, 256), "no error"},
      {96, std::nullopt, device(64, 1024, 32, 1024), searchMessage + "64 and no greater than 1024"},
      {2048, std::nullopt, device(32, 1024, 32, 1024),
       searchMessage + "32 and no greater than 1024"},
      {std::nullopt, 512, device(32, 1024, 32, 256), datasetMessage + "32 and no greater than 256"},
      {96, 8, device(64, 1024, 32, 1024), searchMessage + "64 and no greater than 1024"},
      {64, std::nullopt, device(0, 1024, 32, 1024), searchMessage + "0 and no greater than 1024"},
      {std::nullopt, 64, device(32, 1024, -8, 1024),
       datasetMessage + "-8 and no greater than 1024"},
  };
  for (const auto& c : cases) {
    MetalExecutionOverrides overrides;
    overrides.searchThreadgroupSize = c.search;
    overrides.datasetThreadgroupSize = c.dataset;
    EXPECT_EQ(errorOf([&] { validateThreadgroupOverrides(overrides, c.fingerprint); }), c.error)
        << c.search.value_or(0) << " " << c.dataset.value_or(0);
  }
}

TEST(ExecutionOptionsTest, ParsedOverridesFillTheirFields) {
  const auto overrides = parseExecutionOverrides(parse(
      {"--threadgroup-size", "64", "--dataset-threadgroup-size", "32", "--batch-nonces", "16777216",
       "--prebuild-batch-nonces", "+7", "--build-chunk-elements", "5", "--prefetch-chunk-elements",
       "6", "--search-pipeline-depth", "4", "--build-pipeline-depth", "1"}));
  EXPECT_EQ(overrides, (MetalExecutionOverrides{64, 32, 16777216, 7, 5, 6, 4, 1}));
  EXPECT_EQ(parseExecutionOverrides(parse({})), MetalExecutionOverrides{});
}

TEST(ExecutionOptionsTest, AutotuneCacheLocation) {
  const std::map<std::string, std::string> variables{{"HOME", "/home/u"},
                                                     {"XDG_CACHE_HOME", "/var/cache/u"}};
  const EnvironmentLookup environment = [&](const char* name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "/var/cache/u/dev.vantorick/autotune-v1.json"},
      {{"--autotune-cache", "~/t/c.json"}, "/home/u/t/c.json"},
      {{"--autotune-cache", "~"}, "/home/u"},
      {{"--autotune-cache", "~other/c.json"}, "~other/c.json"},
      {{"--autotune-cache", "a/./b/../c"}, "a/c"},
      {{"--autotune-cache", "/tmp/c.json"}, "/tmp/c.json"},
      {{"--autotune-cache", "~/./x/../y.json"}, "/home/u/y.json"},
  };
  for (const auto& [arguments, expected] : cases) {
    EXPECT_EQ(autotuneCacheURL(parse(arguments), environment).string(), expected) << expected;
  }
  const EnvironmentLookup homeOnly = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "HOME") return "/h";
    return std::nullopt;
  };
  EXPECT_EQ(autotuneCacheURL(parse({}), homeOnly), "/h/.cache/dev.vantorick/autotune-v1.json");
}

TEST(ExecutionOptionsTest, HomeFallsBackToThePasswordDatabase) {
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  const EnvironmentLookup empty = [](const char*) -> std::optional<std::string> {
    return std::nullopt;
  };
  EXPECT_EQ(homeDirectory(empty), entry->pw_dir);
  EXPECT_EQ(autotuneCacheURL(parse({"--autotune-cache", "~/c.json"}), empty),
            std::filesystem::path(entry->pw_dir) / "c.json");
}

}  // namespace
}  // namespace vantorick
