#include "cli/entry.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "cli/cli_test_support.hpp"
#include "core/stats/getstat_server.hpp"

namespace vantorick {
namespace {

using testing_support::errorOutput;
using testing_support::runCli;

constexpr const char* kMainnetWallet = "9fRAWhdxEsTcdb8PhGNrZfwqa65zfkuYHAMmkQLcic1gdLSV5vA";
constexpr const char* kTestnetWallet = "3WwXpssaZwcNzaGMv3AgxBdTPJQBt5gCmqBsg3DykQ39bYdhJBsN";

std::vector<std::string> mine(std::vector<std::string> extra) {
  std::vector<std::string> args{"mine", "--pool", "stratum+tcp://127.0.0.1:3333", "--wallet",
                                kMainnetWallet};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

struct ErrorCase {
  std::vector<std::string> arguments;
  std::string description;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  for (const auto& a : c.arguments) *os << '"' << a << "\" ";
}

class EntryErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(EntryErrorTest, PrintsOneErrorAndTheUsageWithStatus2) {
  const auto result = runCli(GetParam().arguments);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, errorOutput(GetParam().description));
}

const std::string kKernelMessage =
    "invalid argument: --dataset-kernel must be baseline|u32pair|u32pair-inline-m|u32pair-scalar-m";

INSTANTIATE_TEST_SUITE_P(
    Split, EntryErrorTest,
    testing::Values(
        ErrorCase{{}, "missing command"}, ErrorCase{{"frobnicate"}, "invalid argument: frobnicate"},
        ErrorCase{{"devices", "extra"}, "invalid argument: extra"},
        ErrorCase{{"help", "extra"}, "invalid argument: extra"},
        ErrorCase{{"devices", "--json", "--json"}, "invalid argument: duplicate option --json"},
        ErrorCase{{"benchmark", "--height", "1", "--height", "2"},
                  "invalid argument: duplicate option --height"},
        ErrorCase{{"devices", "--json", "yes"}, "invalid argument: --json does not take a value"},
        ErrorCase{{"temperature", "--verbose"}, "invalid argument: --verbose"},
        ErrorCase{{"devices", "--zeta", "--alpha", "--beta", "x"}, "invalid argument: --alpha"}));

INSTANTIATE_TEST_SUITE_P(
    Benchmark, EntryErrorTest,
    testing::Values(
        ErrorCase{{"benchmark", "--height"}, "missing required option --height value"},
        ErrorCase{{"benchmark", "--height", "-1"},
                  "invalid argument: --height must be in 0...4294967295"},
        ErrorCase{{"benchmark", "--height", "abc"}, "invalid argument: --height abc"},
        ErrorCase{{"benchmark", "--duration", "0"},
                  "invalid argument: --duration must be in 1...9223372036854775807"},
        ErrorCase{{"benchmark", "--duration", "9223372036854775808"},
                  "invalid argument: --duration 9223372036854775808"},
        ErrorCase{{"benchmark", "--table-size", "abc"},
                  "invalid argument: --table-size must be in 1...4294967295"},
        ErrorCase{{"benchmark", "--height-interval", "10"},
                  "invalid argument: --height-interval requires --prebuild on"},
        ErrorCase{{"benchmark", "--prebuild", "on", "--height", "4294967295"},
                  "invalid argument: benchmark height range including prefetch must fit UInt32"},
        ErrorCase{{"benchmark", "--prebuild", "on", "--height", "4294967290", "--duration", "100",
                   "--height-interval", "10"},
                  "invalid argument: benchmark height range including prefetch must fit UInt32"},
        ErrorCase{{"benchmark", "--prebuild", "maybe"}, "invalid argument: --prebuild maybe"},
        ErrorCase{{"benchmark", "--profile", "all"},
                  "invalid argument: --profile must be efficiency|peak"},
        ErrorCase{{"benchmark", "--dataset-kernel", "fast"}, kKernelMessage},
        ErrorCase{{"benchmark", "--dataset-scheduling", "eager"},
                  "invalid argument: --dataset-scheduling must be serialized|overlap"},
        ErrorCase{{"benchmark", "--search-kernel", "x"},
                  "invalid argument: --search-kernel must be search|gather-only"},
        ErrorCase{{"benchmark", "--autotune", "maybe"},
                  "invalid argument: --autotune must be auto|refresh|off"},
        ErrorCase{{"benchmark", "--autotune-budget", "29"},
                  "invalid argument: --autotune-budget must be in 30...600"},
        ErrorCase{{"benchmark", "--autotune-budget", "soon"},
                  "invalid argument: --autotune-budget soon"},
        ErrorCase{{"benchmark", "--batch-nonces", "16777217"},
                  "invalid argument: --batch-nonces must be in 1...16777216"},
        ErrorCase{{"benchmark", "--search-pipeline-depth", "5"},
                  "invalid argument: --search-pipeline-depth must be in 1...4"},
        // Overrides are read in their own order, not alphabetically.
        ErrorCase{{"benchmark", "--build-pipeline-depth", "0", "--threadgroup-size", "0"},
                  "invalid argument: --threadgroup-size must be in 1...1024"}));

INSTANTIATE_TEST_SUITE_P(
    TuneAndReplay, EntryErrorTest,
    testing::Values(ErrorCase{{"tune", "--profile", "max"},
                              "invalid argument: --profile must be efficiency|peak|all"},
                    ErrorCase{{"tune", "--dataset-kernel", "x", "--profile", "max"},
                              "invalid argument: --profile must be efficiency|peak|all"},
                    ErrorCase{{"tune", "--stats-file", "x"}, "invalid argument: --stats-file"},
                    ErrorCase{{"replay"}, "missing required option --fixture"},
                    ErrorCase{{"replay", "--fixture", ""}, "missing required option --fixture"},
                    ErrorCase{{"replay", "--fixture"}, "missing required option --fixture value"},
                    ErrorCase{{"replay", "--json"}, "invalid argument: --json"}));

INSTANTIATE_TEST_SUITE_P(
    Mine, EntryErrorTest,
    testing::Values(
        ErrorCase{{"mine", "--wallet", kMainnetWallet}, "missing required option --pool"},
        ErrorCase{{"mine", "--pool", "stratum+tcp://h:1"}, "missing required option --wallet"},
        ErrorCase{mine({"--json"}), "invalid argument: --json"},
        ErrorCase{mine({"--search-kernel", "search"}), "invalid argument: --search-kernel"},
        ErrorCase{mine({"--worker", ""}), "invalid argument: --worker must not be empty"},
        ErrorCase{mine({"--network", "regtest"}), "invalid argument: --network regtest"},
        ErrorCase{mine({"--network", "testnet", "--donation", "0"}),
                  "invalid argument: --donation is supported only on mainnet"},
        ErrorCase{mine({"--donation", "101"}), "invalid argument: --donation must be in 0...100"},
        ErrorCase{mine({"--network", "testnet"}),
                  "wallet is not a valid Ergo address for the selected network"},
        ErrorCase{{"mine", "--pool", "p", "--wallet", kTestnetWallet},
                  "wallet is not a valid Ergo address for the selected network"},
        // The donation check comes before the address check.
        ErrorCase{{"mine", "--pool", "p", "--wallet", "nonsense", "--donation", "-1"},
                  "invalid argument: --donation must be in 0...100"},
        ErrorCase{mine({"--profile", "all"}),
                  "invalid argument: --profile must be efficiency|peak"},
        ErrorCase{mine({"--prebuild", "maybe"}), "invalid argument: --prebuild maybe"},
        ErrorCase{mine({"--pool-difficulty", "double"}),
                  "invalid argument: --pool-difficulty double"},
        ErrorCase{mine({"--dataset-kernel", "x"}), kKernelMessage},
        ErrorCase{mine({"--autotune", "x"}),
                  "invalid argument: --autotune must be auto|refresh|off"}));

TEST(EntryTest, HelpPrintsUsageOnStandardOutput) {
  for (const auto& word : {"help", "--help", "-h"}) {
    const auto result = runCli({word, "--anything", "value", "--flag"});
    EXPECT_EQ(result.status, 0) << word;
    EXPECT_EQ(result.out, usageText() + "\n") << word;
    EXPECT_EQ(result.err, "") << word;
  }
}

TEST(EntryTest, UsageTextIsTheCommandBlockThenTheNotes) {
  const std::string& usage = usageText();
  std::ifstream file(std::string(VANTORICK_SOURCE_DIR) + "/tests/cli/fixtures/usage-block.txt",
                     std::ios::binary);
  const std::string block{std::istreambuf_iterator<char>(file), {}};
  ASSERT_TRUE(block.ends_with("[--watchdog 60] [--temp-limit C]\n\n"));
  ASSERT_GE(usage.size(), block.size());
  EXPECT_EQ(usage.substr(0, block.size()), block);
  const std::string note = usage.substr(block.size());
  EXPECT_EQ(std::count(note.begin(), note.end(), '\n'), 3) << note;
  EXPECT_NE(note.find("VANTORICK_POOL_PASSWORD"), std::string::npos);
  EXPECT_NE(note.find("VANTORICK_API_TOKEN or --api-token-file"), std::string::npos);
  EXPECT_NE(note.find("--donation"), std::string::npos);
  EXPECT_NE(note.find("--pool takes up to 8 comma-separated URLs"), std::string::npos);
  EXPECT_FALSE(note.ends_with("\n"));
}

// Every option a command accepts is shown on that command's usage lines.
TEST(EntryTest, UsageListsEveryAcceptedOption) {
  const std::string& usage = usageText();
  const auto section = [&](const std::string& command) {
    const auto start = usage.find("  vantorick " + command + " ");
    const auto end = usage.find("  vantorick ", start + 1);
    return usage.substr(start, end == std::string::npos ? std::string::npos : end - start);
  };
  const std::pair<const char*, const CommandOptions*> commands[] = {
      {"devices", &devicesOptions()},
      {"temperature", &temperatureOptions()},
      {"benchmark", &benchmarkOptions()},
      {"replay", &replayOptions()},
      {"mine", &mineOptions()}};
  for (const auto& [command, options] : commands) {
    const std::string text = section(command);
    for (const auto* names : {&options->values, &options->flags}) {
      for (const auto& name : *names) {
        const bool shown = text.find("--" + name + " ") != std::string::npos ||
                           text.find("--" + name + "]") != std::string::npos;
        EXPECT_TRUE(shown) << command << " --" << name;
      }
    }
  }
}

// A port of the system's choosing: nothing else listening on the default may change the outcome.
TEST(EntryTest, BenchmarkAndMineResolveTheirTuningFirst) {
  const auto benchmark = runCli({"benchmark", "--autotune", "off", "--threadgroup-size", "1000",
                                 "--api-bind", "127.0.0.1:0"});
  EXPECT_EQ(benchmark.status, 2);
  EXPECT_TRUE(
      benchmark.err.starts_with("error: invalid argument: --threadgroup-size must be a "
                                "multiple of "))
      << benchmark.err;
  const auto mineRun =
      runCli(mine({"--autotune", "off", "--stats-interval", "0", "--api-bind", "127.0.0.1:0"}));
  EXPECT_EQ(mineRun.status, 2);
  EXPECT_EQ(mineRun.err, errorOutput("invalid argument: --stats-interval must be in 1...3600"));
}

// --pool-ca is read before anything starts: its error comes before the listener's (a bad
// --api-bind) and before tuning.
TEST(EntryTest, APoolCAFileWithoutCertificatesStopsMineFirst) {
  const testing_support::TempDir directory;
  const std::string certificate =
      "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n";
  const std::string missing = (directory.path() / "missing.pem").string();
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {missing, "cannot be read (No such file or directory)"},
      {directory.path().string(), "cannot be read (Is a directory)"},
      {directory.write("empty.pem", ""), "holds no PEM certificate"},
      {directory.write("notes.txt", "the pool's CA is on its web site\n"),
       "holds no PEM certificate"},
      {directory.write("key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
       "holds no PEM certificate"},
      {directory.write("cut.pem", certificate), "has a certificate that cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result =
        runCli(mine({"--pool-ca", c.path, "--api-bind", "nonsense", "--autotune", "refresh"}));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, errorOutput("invalid argument: --pool-ca " + c.path + " " + c.error));
  }
}

// --api-legacy-bind is checked and bound before tuning, like --api-bind: a bad address is a
// usage error, a busy port one line.
TEST(EntryTest, MineChecksItsGetstatAddressBeforeTuning) {
  unsetenv("VANTORICK_API_TOKEN");
  const auto held = GetstatListener::open("127.0.0.1:0", false);
  const std::string busy = "127.0.0.1:" + std::to_string(held.port());
  const struct {
    std::string bind;
    std::string err;
  } cases[] = {
      {"nonsense", errorOutput("Invalid --api-legacy-bind address: nonsense")},
      {"::1:4079", errorOutput("Invalid --api-legacy-bind address: ::1:4079")},
      {"0.0.0.0:0", errorOutput("--api-legacy-bind beyond loopback (0.0.0.0) needs an API token "
                                "(VANTORICK_API_TOKEN)")},
      {busy, "error: Getstat API cannot listen on " + busy + ": " +
                 std::make_error_code(std::errc::address_in_use).message() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    const auto result = runCli(
        mine({"--api-legacy-bind", c.bind, "--api-bind", "127.0.0.1:0", "--autotune", "refresh"}));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(EntryTest, ExecutableExitsWithTheEntryStatus) {
  const std::string command = std::string(VANTORICK_EXECUTABLE) + " frobnicate 2>/dev/null";
  const int raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 2);
  const int help = std::system((std::string(VANTORICK_EXECUTABLE) + " help >/dev/null").c_str());
  ASSERT_TRUE(WIFEXITED(help));
  EXPECT_EQ(WEXITSTATUS(help), 0);
}

// A verdict that cannot be written is not a success.
TEST(EntryTest, UnwritableStandardOutputIsAnError) {
  const std::string fixture = std::string(VANTORICK_SOURCE_DIR) + "/fixtures/replay-614400.json";
  for (const std::string& arguments : {std::string("help"), "replay --fixture " + fixture}) {
    const std::string command = std::string(VANTORICK_EXECUTABLE) + " " + arguments +
                                " >/dev/full 2>" + testing_support::TempDir().path().string() +
                                "-err";
    const std::string errPath = command.substr(command.rfind(" 2>") + 3);
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << arguments;
    EXPECT_EQ(WEXITSTATUS(raw), 2) << arguments;
    std::ifstream err(errPath);
    const std::string text{std::istreambuf_iterator<char>(err), {}};
    std::filesystem::remove(errPath);
    EXPECT_EQ(text, "error: could not write to standard output\n") << arguments;
  }
}

}  // namespace
}  // namespace vantorick
