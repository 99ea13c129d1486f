/*
 * Holds the tables that say which settings a config file may contain, with each one's kind, range,
 * choices and default text. The tuning rows are written once and copied into both the general and
 * the per-device table, so the two agree on every range. Each table is a function-local static,
 * built on its first call and constant afterwards, so references and pointers handed out stay
 * valid while the program runs. Lookups scan by name and give null for an unknown key.
 */
#include "cli/config/config_schema.hpp"

#include <algorithm>

namespace vantorick {
namespace {

using enum ConfigValueKind;

// parseExecutionOverrides repeats this bound when it reads the same options. Change both together,
// or a value could pass one check and fail the other.
constexpr std::int64_t kMaxBatch = 16777216;
constexpr std::int64_t kInt64Max = INT64_MAX;
constexpr std::int64_t kUInt32Max = 4294967295LL;

ConfigKey integerKey(std::string_view name, std::int64_t lower, std::int64_t upper,
                     std::string_view defaultText) {
  // The braces fill ConfigKey by position, so reordering its fields would silently swap values of
  // the same type, such as lower and upper.
  return {name, integer, lower, upper, {}, defaultText, {}};
}

ConfigKey choiceKey(std::string_view name, std::string_view choices, std::string_view defaultText) {
  return {name, choice, 0, 0, choices, defaultText, {}};
}

const std::vector<ConfigKey>& tuningKeys() {
  static const std::vector<ConfigKey> keys{
      integerKey("batch-nonces", 1, kMaxBatch, "tuned"),
      integerKey("prebuild-batch-nonces", 1, kMaxBatch, "tuned"),
      integerKey("threadgroup-size", 1, 1024, "tuned"),
      integerKey("dataset-threadgroup-size", 1, 1024, "tuned"),
      integerKey("build-chunk-elements", 1, kMaxBatch, "tuned"),
      integerKey("prefetch-chunk-elements", 1, kMaxBatch, "tuned"),
      integerKey("search-pipeline-depth", 1, 4, "tuned"),
      integerKey("build-pipeline-depth", 1, 4, "tuned"),
  };
  return keys;
}

// A namespace-scope constant that may be initialised at run time, so configKeys() and
// deviceConfigKeys(), which copy it, must not be called from another file's static initialiser.
const ConfigKey kTemperatureLimitKey =
    integerKey("temp-limit", kTemperatureLimitLowest, kTemperatureLimitHighest, "none");

// Default texts are prose where no single value fits, as for "prebuild". Numeric ones restate
// defaults kept in the parsing code: "120" for "autotune-budget" matches the 120 in
// parseAutotuneSettings. Only "devices" names an environment variable.
std::vector<ConfigKey> makeConfigKeys() {
  std::vector<ConfigKey> keys{
      {"pool", urls, 0, 0, {}, "none", {}},
      {"wallet", text, 0, 0, {}, "none", {}},
      {"worker", text, 0, 0, {}, "metal", {}},
      choiceKey("network", "mainnet|testnet", "mainnet"),
      {"pool-password-file", path, 0, 0, {}, "none", {}},
      {"pool-ca", path, 0, 0, {}, "none", {}},
      integerKey("pool-retry", 1, 86400, "60"),
      choiceKey("pool-difficulty", "auto|multiply|ignore", "auto"),
      integerKey("donation", 0, 100, "0"),
      {"devices", devices, 0, 0, {}, "every GPU", "VANTORICK_DEVICE"},
      kTemperatureLimitKey,
      integerKey("watchdog", 0, 86400, "60"),
      {"api-bind", text, 0, 0, {}, "127.0.0.1:4078", {}},
      {"api-token-file", path, 0, 0, {}, "none", {}},
      {"api-legacy-bind", text, 0, 0, {}, "off", {}},
      {"stats-file", path, 0, 0, {}, "none", {}},
      integerKey("stats-interval", 1, 3600, "60"),
      choiceKey("profile", "efficiency|peak", "efficiency"),
      choiceKey("prebuild", "auto|on|off", "auto (mine), off (benchmark)"),
      choiceKey("autotune", "auto|refresh|off", "auto"),
      integerKey("autotune-budget", 30, 600, "120"),
      {"autotune-cache", path, 0, 0, {}, "the user's cache folder", {}},
      choiceKey("dataset-kernel", "u32pair-inline-m|u32pair-scalar-m|u32pair|baseline",
                "u32pair-inline-m"),
      choiceKey("dataset-scheduling", "overlap|serialized", "overlap"),
      choiceKey("search-kernel", "search|gather-only", "search"),
      integerKey("duration", 1, kInt64Max, "60"),
      integerKey("height", 0, kUInt32Max, "614399"),
      integerKey("height-interval", 0, kInt64Max, "0"),
      integerKey("table-size", 1, kUInt32Max, "the height's"),
      {"json", flag, 0, 0, {}, "false", {}},
  };
  keys.insert(keys.end(), tuningKeys().begin(), tuningKeys().end());
  return keys;
}

const ConfigKey* findIn(const std::vector<ConfigKey>& keys, std::string_view name) {
  const auto it = std::find_if(keys.begin(), keys.end(),
                               [name](const ConfigKey& key) { return key.name == name; });
  // Points into the searched vector, so the result is good only while that vector is neither
  // changed nor destroyed.
  return it == keys.end() ? nullptr : &*it;
}

}  // namespace

const std::vector<ConfigKey>& configKeys() {
  static const std::vector<ConfigKey> keys = makeConfigKeys();
  return keys;
}

const ConfigKey* findConfigKey(std::string_view name) {
  return findIn(configKeys(), name);
}

const std::vector<ConfigKey>& deviceConfigKeys() {
  static const std::vector<ConfigKey> keys = [] {
    // One temperature row plus the eight tuning rows. "enabled" is not among them, so
    // findDeviceConfigKey("enabled") gives null and the caller must handle that key itself.
    std::vector<ConfigKey> all{kTemperatureLimitKey};
    all.insert(all.end(), tuningKeys().begin(), tuningKeys().end());
    return all;
  }();
  return keys;
}

const ConfigKey* findDeviceConfigKey(std::string_view name) {
  return findIn(deviceConfigKeys(), name);
}

// None of these names appears in configKeys(), so a lookup there only says "unknown"; this table
// supplies the advice to show instead.
const std::vector<SecretKey>& refusedSecretKeys() {
  static const std::vector<SecretKey> keys{
      {"pool-password",
       "set VANTORICK_POOL_PASSWORD, or name a file readable only by its owner with "
       "\"pool-password-file\""},
      {"password",
       "set VANTORICK_POOL_PASSWORD, or name a file readable only by its owner with "
       "\"pool-password-file\""},
      {"api-token", "name a file readable only by its owner with \"api-token-file\""},
      {"node-api-key", "set VANTORICK_NODE_API_KEY"},
  };
  return keys;
}

}  // namespace vantorick
