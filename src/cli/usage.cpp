/*
 * Builds the help text and the tables of option names that commands accept. The help is a literal
 * followed by paragraphs, joined once on first use; the tables are likewise built on first use and
 * then shared by reference. withTuning() merges the common tuning names into the commands that
 * take them, so those names are listed once. The help and the tables are written separately and
 * nothing here compares them, so a new option has to be entered in both.
 */
#include "cli/usage.hpp"

#include "cli/build_settings.hpp"

namespace vantorick {
namespace {

// A raw literal: line breaks and indentation are kept as typed, and the blank line before the
// closing delimiter separates the synopsis from the paragraphs that makeUsageText() appends. Text
// added here must not contain a closing parenthesis directly followed by a double quote, which
// would end the literal.
constexpr const char* kUsageCommands = R"(Vantorick research CLI

Usage:
  vantorick devices [--json]
  vantorick temperature [--json]
  vantorick tune [--profile efficiency|peak|all] [--autotune-budget 120]
                 [--autotune-cache path] [--json]
                 [--batch-nonces N] [--prebuild-batch-nonces N]
                 [--threadgroup-size N] [--dataset-threadgroup-size N]
                 [--build-chunk-elements N] [--prefetch-chunk-elements N]
                 [--search-pipeline-depth 1...4] [--build-pipeline-depth 1...4]
  vantorick benchmark [--duration 60] [--height 614399] [--profile efficiency|peak]
                      [--height-interval SECONDS]
                      [--table-size N] [--prebuild on|off]
                      [--batch-nonces N] [--prebuild-batch-nonces N]
                      [--threadgroup-size N]
                      [--build-chunk-elements N] [--prefetch-chunk-elements N]
                      [--dataset-threadgroup-size N]
                      [--search-pipeline-depth 1...4] [--build-pipeline-depth 1...4]
                      [--autotune auto|refresh|off] [--autotune-budget 120]
                      [--autotune-cache path]
                      [--dataset-kernel u32pair-inline-m|u32pair-scalar-m|u32pair|baseline]
                      [--dataset-scheduling overlap|serialized]
                      [--search-kernel search|gather-only] [--devices all|LIST]
                      [--api-bind 127.0.0.1:4078] [--api-token-file FILE]
                      [--stats-file path] [--json] [--config FILE]
  vantorick replay --fixture path
  vantorick config --print [--config FILE] [any option of mine or benchmark]
  vantorick mine --pool stratum+tcp://host:port --wallet address [--worker name]
                 [--network mainnet|testnet] [--profile efficiency|peak]
                 [--prebuild auto|on|off]
                 [--batch-nonces N] [--prebuild-batch-nonces N]
                 [--threadgroup-size N]
                 [--build-chunk-elements N] [--prefetch-chunk-elements N]
                 [--dataset-threadgroup-size N]
                 [--search-pipeline-depth 1...4] [--build-pipeline-depth 1...4]
                 [--autotune auto|refresh|off] [--autotune-budget 120]
                 [--autotune-cache path]
                 [--dataset-kernel u32pair-inline-m|u32pair-scalar-m|u32pair|baseline]
                 [--dataset-scheduling overlap|serialized]
                 [--api-bind 127.0.0.1:4078] [--api-token-file FILE]
                 [--api-legacy-bind ADDRESS:PORT] [--stats-file path]
                 [--stats-interval 60] [--donation 0|1...100]
                 [--pool-ca FILE] [--pool-retry 60]
                 [--pool-difficulty auto|multiply|ignore] [--devices all|LIST]
                 [--pool-password-file FILE] [--config FILE]
                 [--watchdog 60] [--temp-limit C]

)";

std::string makeUsageText() {
  std::string text = kUsageCommands;
  // Adjacent literals are joined without any separator, so each piece that continues on the next
  // line ends with its own space.
  text +=
      "The pool password is read from --pool-password-file (a file only its owner may read), "
      "else from VANTORICK_POOL_PASSWORD, or else is the placeholder \"";
  text += kPlaceholderPoolPassword;
  text += "\"; it is never logged.\n";
  text +=
      "Donation is opt-in: none is configured unless --donation is given a positive "
      "percentage.\n";
  text +=
      "The API token is read from VANTORICK_API_TOKEN or --api-token-file (a file only its owner "
      "may access); every API request but /healthz must then carry it (Authorization: Bearer), "
      "and --api-bind beyond loopback needs one. It is never logged.\n";
  text +=
      "--pool takes up to 8 comma-separated URLs in priority order: the next is used after 3 "
      "failed connections or a hung pool, and the first is tried again every --pool-retry "
      "seconds. An http:// or https:// URL is an Ergo node (solo mining): its API key comes from "
      "VANTORICK_NODE_API_KEY, and --wallet is optional when every URL is a node.";
  // The last paragraph carries no newline, unlike those before it, so a further paragraph would
  // have to start with one.
  return text;
}

// Takes the set by value, so the caller's list is extended while the shared tuning set is only
// read. Both iterators must come from the same object to form a valid range, which holds because
// tuningOptionSet() returns a reference to one static set.
NameSet withTuning(NameSet names) {
  names.insert(tuningOptionSet().begin(), tuningOptionSet().end());
  return names;
}

}  // namespace

// The local static is initialised once, even when several threads make the first call, and the
// reference stays valid until static destruction.
const std::string& usageText() {
  static const std::string text = makeUsageText();
  return text;
}

// Names are stored without the leading dashes. An addition here is accepted by tune, benchmark and
// mine at once, because all three pass through withTuning().
const NameSet& tuningOptionSet() {
  static const NameSet names{
      "autotune",
      "autotune-budget",
      "autotune-cache",
      "batch-nonces",
      "prebuild-batch-nonces",
      "threadgroup-size",
      "dataset-threadgroup-size",
      "build-chunk-elements",
      "prefetch-chunk-elements",
      "search-pipeline-depth",
      "build-pipeline-depth",
  };
  return names;
}

// The first set holds options that take a value, the second holds bare flags; here no option with
// a value is accepted.
const CommandOptions& devicesOptions() {
  static const CommandOptions options{{}, {"json"}};
  return options;
}

// Returns the same object as devicesOptions(), so a name added there is accepted here as well; a
// difference between the two commands needs a separate set.
const CommandOptions& temperatureOptions() {
  return devicesOptions();
}

const CommandOptions& tuneOptions() {
  static const CommandOptions options{
      withTuning({"profile", "dataset-kernel", "dataset-scheduling", "search-kernel"}), {"json"}};
  return options;
}

const CommandOptions& benchmarkOptions() {
  static const CommandOptions options{
      withTuning({"duration", "height", "profile", "table-size", "height-interval", "prebuild",
                  "dataset-kernel", "dataset-scheduling", "search-kernel", "api-bind",
                  "api-token-file", "stats-file", "devices", "config"}),
      {"json"}};
  return options;
}

// Does not go through withTuning(), so tuning options are not accepted, and the empty second set
// means that there are no flags, not even json.
const CommandOptions& replayOptions() {
  static const CommandOptions options{{"fixture"}, {}};
  return options;
}

// Twenty-two names listed here plus the eleven tuning names give 33 options with a value. Unlike
// benchmark, the flag set is empty, and duration, height, table-size and search-kernel are absent.
const CommandOptions& mineOptions() {
  static const CommandOptions options{withTuning({"pool",
                                                  "wallet",
                                                  "worker",
                                                  "network",
                                                  "profile",
                                                  "prebuild",
                                                  "dataset-kernel",
                                                  "dataset-scheduling",
                                                  "api-bind",
                                                  "api-token-file",
                                                  "api-legacy-bind",
                                                  "stats-file",
                                                  "stats-interval",
                                                  "donation",
                                                  "pool-difficulty",
                                                  "pool-retry",
                                                  "pool-ca",
                                                  "devices",
                                                  "watchdog",
                                                  "temp-limit",
                                                  "pool-password-file",
                                                  "config"}),
                                      {}};
  return options;
}

}  // namespace vantorick
