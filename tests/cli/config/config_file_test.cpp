/*
 * Checks the stages a setting passes through, from JSON text to a value a command can use, by
 * calling the functions directly. parseConfigText turns text into option strings, flags and
 * per-device maps, or throws ConfigError. applyConfigFile merges these into a ParsedCommandLine
 * whose own options win and records which came from the file; resolveDeviceSections then ties the
 * sections to device indexes, and poolPassword uses the merged options to choose a password.
 * Environment variables and bus ids are handed in as lambdas and a vector instead of being taken
 * from the machine. The tables of failures compare complete messages, so a change of wording has
 * to be made here too.
 */
#include "cli/config/config_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "cli/cli_error.hpp"
#include "cli/cli_test_support.hpp"
#include "cli/config/config_schema.hpp"
#include "cli/config/secret_file.hpp"
#include "cli/usage.hpp"

namespace vantorick {
namespace {

using testing_support::TempDir;

// Returns the message of the ConfigError, or "accepted" when the text parses, so a bad file that
// slips through shows up as a plain mismatch. Other exception types are not caught and fail the
// test.
std::string failureOf(const std::string& text) {
  try {
    parseConfigText("config.json", text);
  } catch (const ConfigError& error) {
    return error.what();
  }
  return "accepted";
}

TEST(ConfigFileTest, AGoodFileGivesOptionTexts) {
  // The text is passed in directly, so the path only serves as a name and as the folder from which
  // relative file names are resolved.
  const ConfigFile file = parseConfigText("/etc/vantorick/rig.json", R"({
    "pool": ["stratum+tcp://a:3333", "stratum+ssl://b:443"],
    "wallet": "9fRsUz",
    "worker": "rig1",
    "temp-limit": 85,
    "watchdog": 0,
    "pool-difficulty": "multiply",
    "api-bind": "0.0.0.0:4078",
    "pool-password-file": "secrets/pool",
    "stats-file": "/var/log/vantorick.jsonl",
    "autotune-cache": "~/tuning.json",
    "json": true,
    "devices": {
      "0000:03:00.0": {"temp-limit": 70, "batch-nonces": 262144, "enabled": true},
      "1": {"enabled": false}
    }
  })");
  // Numbers become text, just as they would arrive from a command line, and the pool list is
  // joined with commas. Absolute paths and those starting with ~ are kept as written. The devices
  // object leaves no "devices" entry here, because it holds settings and selects nothing.
  const TextMap expected{
      {"pool", "stratum+tcp://a:3333,stratum+ssl://b:443"},
      {"wallet", "9fRsUz"},
      {"worker", "rig1"},
      {"temp-limit", "85"},
      {"watchdog", "0"},
      {"pool-difficulty", "multiply"},
      {"api-bind", "0.0.0.0:4078"},
      {"pool-password-file", "/etc/vantorick/secrets/pool"},  // from the file's folder
      {"stats-file", "/var/log/vantorick.jsonl"},
      {"autotune-cache", "~/tuning.json"},
  };
  EXPECT_EQ(file.options, expected);
  EXPECT_EQ(file.flags, NameSet{"json"});
  // Section names stay as the file spells them; matching them to real devices is a later step.
  // Booleans inside a section are kept as text, unlike the top-level json, which becomes a flag.
  const std::map<std::string, TextMap, std::less<>> sections{
      {"0000:03:00.0", {{"temp-limit", "70"}, {"batch-nonces", "262144"}, {"enabled", "true"}}},
      {"1", {{"enabled", "false"}}},
  };
  EXPECT_EQ(file.deviceSections, sections);
  // A list of devices is a selection, indexes and bus ids mixed.
  EXPECT_EQ(parseConfigText("c.json", R"({"devices": [2, "03:00.0"]})").options.at("devices"),
            "2,03:00.0");
  // A false flag leaves the same result as a missing one.
  EXPECT_EQ(parseConfigText("c.json", R"({"json": false})").flags, NameSet{});
}

TEST(ConfigFileTest, BadFilesNameTheFileTheKeyPathAndTheFault) {
  // The order matters, since the list is compared as part of the message. A new device setting
  // must be added here as well.
  const std::string deviceKeys =
      "enabled, temp-limit, batch-nonces, prebuild-batch-nonces, threadgroup-size, "
      "dataset-threadgroup-size, build-chunk-elements, prefetch-chunk-elements, "
      "search-pipeline-depth, build-pipeline-depth";
  const struct {
    const char* text;
    std::string message;
  } cases[] = {
      // The document and its syntax.
      {"[]", "config.json: expected a JSON object of settings"},
      {"", "config.json: line 1, column 1: not valid JSON"},
      {"{\n  \"pool\": \"a\",\n}", "config.json: line 3, column 1: not valid JSON"},
      {R"({"wallet": "a", "wallet": "b"})", "config.json: wallet: given twice"},
      {R"({"devices": {"0": {"temp-limit": 70, "temp-limit": 80}}})",
       "config.json: devices.\"0\".temp-limit: given twice"},
      // Unknown keys: a typo must not be ignored.
      {R"({"pol": "x"})", "config.json: pol: unknown key; did you mean \"pool\"?"},
      {R"({"temp_limit": 80})",
       "config.json: temp_limit: unknown key; did you mean \"temp-limit\"?"},
      {R"({"intensity": 5})", "config.json: intensity: unknown key"},
      {R"({"config": "other.json"})", "config.json: config: unknown key"},
      // Types and ranges.
      {R"({"pool": 5})", "config.json: pool: expected a URL or a list of URLs"},
      {R"({"pool": []})", "config.json: pool: expected a URL or a list of URLs"},
      {R"({"pool": ["a", 3]})", "config.json: pool[1]: expected a URL or a list of URLs"},
      {R"({"wallet": 1})", "config.json: wallet: expected a string"},
      {R"({"temp-limit": 200})", "config.json: temp-limit: expected a number from 30 to 120"},
      {R"({"temp-limit": 29})", "config.json: temp-limit: expected a number from 30 to 120"},
      {R"({"temp-limit": "80"})", "config.json: temp-limit: expected a number from 30 to 120"},
      {R"({"temp-limit": 80.5})",
       "config.json: temp-limit: expected a whole number from 30 to 120"},
      {R"({"watchdog": -1})", "config.json: watchdog: expected a number from 0 to 86400"},
      {R"({"stats-interval": 18446744073709551615})",
       "config.json: stats-interval: expected a number from 1 to 3600"},
      {R"({"profile": "fast"})",
       "config.json: profile: expected one of efficiency|peak, not \"fast\""},
      {R"({"pool-difficulty": 2})",
       "config.json: pool-difficulty: expected one of auto|multiply|ignore"},
      {R"({"json": "yes"})", "config.json: json: expected true or false"},
      {R"({"stats-file": ""})", "config.json: stats-file: expected a file name"},
      {R"({"devices": 5})",
       "config.json: devices: expected \"all\", a list of device indexes and PCI bus ids, or an "
       "object of per-device settings"},
      {R"({"devices": [0, -1]})",
       "config.json: devices[1]: expected \"all\", a list of device indexes and PCI bus ids, or "
       "an object of per-device settings"},
      // Per-device sections.
      {R"({"devices": {"gpu0": {}}})",
       "config.json: devices.\"gpu0\": expected a device index or a PCI bus id (0000:03:00.0 or "
       "03:00.0)"},
      {R"({"devices": {"0": 70}})", "config.json: devices.\"0\": expected an object of settings"},
      {R"({"devices": {"0000:03:00.0": {"temp-limit": 20}}})",
       "config.json: devices.\"0000:03:00.0\".temp-limit: expected a number from 30 to 120"},
      {R"({"devices": {"0": {"enabled": "no"}}})",
       "config.json: devices.\"0\".enabled: expected true or false"},
      {R"({"devices": {"0": {"threadgroup-size": 2048}}})",
       "config.json: devices.\"0\".threadgroup-size: expected a number from 1 to 1024"},
      {R"({"devices": {"0": {"intensity": 3}}})",
       "config.json: devices.\"0\".intensity: unknown device setting (a device takes " +
           deviceKeys + ")"},
      {R"({"devices": {"0": {"temp_limit": 3}}})",
       "config.json: devices.\"0\".temp_limit: unknown device setting; did you mean "
       "\"temp-limit\"? (a device takes " +
           deviceKeys + ")"},
      // Secrets in the clear.
      {R"({"pool-password": "hunter2"})",
       "config.json: pool-password: a secret does not belong in the config file in the clear; "
       "set VANTORICK_POOL_PASSWORD, or name a file readable only by its owner with "
       "\"pool-password-file\""},
      {R"({"api-token": "t0ken"})",
       "config.json: api-token: a secret does not belong in the config file in the clear; name "
       "a file readable only by its owner with \"api-token-file\""},
  };
  for (const auto& c : cases) {
    const std::string message = failureOf(c.text);
    EXPECT_EQ(message, c.message) << c.text;
    // The message may name the key but must not repeat the secret. These two checks make a leak
    // show up on its own, whichever case causes it.
    EXPECT_EQ(message.find("hunter2"), std::string::npos);
    EXPECT_EQ(message.find("t0ken"), std::string::npos);
  }
}

// Every option of mine and benchmark can be written in the file, and nothing else.
TEST(ConfigFileTest, TheKeysAreTheOptionsOfMineAndBenchmark) {
  // The expected set is built from the option tables of the two commands, so an option added
  // without a matching key fails the test, and so does a key without an option. Options shared by
  // both commands collapse in the set.
  NameSet options = mineOptions().values;
  options.insert(benchmarkOptions().values.begin(), benchmarkOptions().values.end());
  options.insert(benchmarkOptions().flags.begin(), benchmarkOptions().flags.end());
  // A config file cannot point to another config file, so this option has no key.
  options.erase("config");
  options.insert("api-token-file");  // read by the HTTP API's token option
  NameSet keys;
  for (const auto& key : configKeys()) keys.insert(std::string(key.name));
  EXPECT_EQ(keys, options);
}

TEST(ConfigFileTest, DeviceSectionsFindTheirDevicesByIndexOrBusId) {
  // The position in the vector is the device index. Device 1 has no bus id and can be reached only
  // by its index.
  const std::vector<std::optional<std::string>> busIds{"0000:03:00.0", std::nullopt};
  // Starts from a fresh ParsedCommandLine each time, so cases do not affect each other. configFile
  // is set because the error messages begin with it.
  const auto resolve = [&busIds](std::map<std::string, TextMap, std::less<>> sections) {
    ParsedCommandLine parsed;
    parsed.configFile = "config.json";
    parsed.deviceSections = std::move(sections);
    return resolveDeviceSections(parsed, busIds);
  };
  // The short form 03:00.0 must match 0000:03:00.0, which makes it device 0, while "1" is taken as
  // an index.
  const auto settings = resolve({{"03:00.0", {{"temp-limit", "70"}, {"batch-nonces", "4096"}}},
                                 {"1", {{"enabled", "false"}}}});
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_TRUE(settings.at(0).enabled);
  // The limit is taken out of the section and turned into a number; what remains goes into tuning
  // as text. That is why the next check expects batch-nonces alone.
  EXPECT_EQ(settings.at(0).temperatureLimit, 70);
  EXPECT_EQ(settings.at(0).tuning, (TextMap{{"batch-nonces", "4096"}}));
  EXPECT_FALSE(settings.at(1).enabled);
  // A section that does not mention a limit leaves it unset, which differs from a limit of 0.
  EXPECT_EQ(settings.at(1).temperatureLimit, std::nullopt);

  // Three ways to fail: a bus id that is not present, index 2 when only 0 and 1 exist, and two
  // names for one device. In the last case the map sorts "0" before "0000:03:00.0", so the longer
  // name is the one reported as the repeat.
  const struct {
    std::map<std::string, TextMap, std::less<>> sections;
    const char* message;
  } bad[] = {
      {{{"0000:09:00.0", {}}},
       "config.json: devices.\"0000:09:00.0\": no such device; devices present: 0 "
       "(0000:03:00.0), 1 (no bus id)"},
      {{{"2", {}}},
       "config.json: devices.\"2\": no such device; devices present: 0 (0000:03:00.0), 1 (no "
       "bus id)"},
      {{{"0", {}}, {"0000:03:00.0", {}}},
       "config.json: devices.\"0000:03:00.0\": names device 0, as devices.\"0\" does"},
  };
  for (const auto& c : bad) {
    try {
      resolve(c.sections);
      // Reached only if nothing was thrown. It records a failure without leaving the loop, so the
      // remaining cases still run.
      ADD_FAILURE() << c.message;
    } catch (const ConfigError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(ConfigFileTest, TheCommandLineWinsOverTheFileAndOnlyAcceptedKeysApply) {
  const TempDir directory;
  // Mixes keys of both commands: duration and json belong to benchmark and are valid in the file,
  // yet must not reach mine.
  const std::string path = directory.write("rig.json", R"({
    "worker": "from-file", "wallet": "9fRsUz", "duration": 5, "json": true,
    "devices": {"0": {"temp-limit": 70}}
  })");
  // Compares through std::string because comparing two char pointers would test addresses, not
  // text.
  const auto environment = [&path](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "VANTORICK_CONFIG") return path;
    return std::nullopt;
  };
  ParsedCommandLine parsed;
  parsed.command = "mine";
  // Stands for a --worker already read from the command line; the merge must not overwrite it.
  parsed.options = {{"worker", "from-command-line"}};
  applyConfigFile(parsed, mineOptions().values, mineOptions().flags, environment);
  EXPECT_EQ(parsed.configFile, path);
  EXPECT_EQ(parsed.options,
            (TextMap{{"worker", "from-command-line"}, {"wallet", "9fRsUz"}}));  // no duration
  // Lists just the options the file supplied. worker was in the file too but lost, so it is
  // absent, and the labels below follow from that: wallet is named by file and key, worker by its
  // command-line option.
  EXPECT_EQ(parsed.fromFile, NameSet{"wallet"});
  EXPECT_TRUE(parsed.flags.empty());  // json is benchmark's
  // Device sections are carried over even though mine drops other keys of this file.
  EXPECT_EQ(parsed.deviceSections.size(), 1u);
  EXPECT_EQ(parsed.optionLabel("wallet"), path + ": wallet");
  EXPECT_EQ(parsed.optionLabel("worker"), "--worker");

  // --config wins over VANTORICK_CONFIG; a file that cannot be read stops the run.
  ParsedCommandLine missing;
  // The environment still names the readable rig.json, so an error about absent.json shows that
  // --config was the one followed.
  missing.options = {{"config", (directory.path() / "absent.json").string()}};
  try {
    applyConfigFile(missing, mineOptions().values, mineOptions().flags, environment);
    ADD_FAILURE();
  } catch (const ConfigError& error) {
    EXPECT_EQ(std::string(error.what()), (directory.path() / "absent.json").string() +
                                             ": cannot be read (No such file or directory)");
  }
}

TEST(SecretFileTest, OnlyAnOwnerOnlyFileIsRead) {
  const TempDir directory;
  // Only the first line is the secret; the second must be ignored and the newline must not become
  // part of the value.
  const std::string secret = directory.write("pool", "hunter2\nsecond line\n");
  // Any permission for group or others leads to refusal, and 0620 shows that write access without
  // read access is enough. 0400 is accepted, so the owner does not need write permission.
  const struct {
    mode_t mode;
    std::string message;  // empty: read
  } cases[] = {
      {0600, ""},
      {0400, ""},
      {0640, "--pool-password-file " + secret +
                 ": others than its owner may open it (mode 0640); make it readable only by its "
                 "owner: chmod 600 " +
                 secret},
      {0604, "--pool-password-file " + secret +
                 ": others than its owner may open it (mode 0604); make it readable only by its "
                 "owner: chmod 600 " +
                 secret},
      {0620, "--pool-password-file " + secret +
                 ": others than its owner may open it (mode 0620); make it readable only by its "
                 "owner: chmod 600 " +
                 secret},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(secret.c_str(), c.mode), 0);
    try {
      // On success the value is checked first, then that the case expected a success. A wrongly
      // accepted mode therefore fails on the next line, and a wrongly refused one fails in the
      // handler, where the expected message is empty.
      EXPECT_EQ(readSecretFile(secret, "--pool-password-file"), "hunter2");
      EXPECT_EQ(c.message, "") << c.mode;
    } catch (const ConfigError& error) {
      EXPECT_EQ(error.what(), c.message) << c.mode;
    }
  }
  const std::string empty = directory.write("empty", "\n");
  // The mode must be acceptable here, or the same exception type would be thrown for the
  // permissions and the empty first line would go untested.
  ASSERT_EQ(::chmod(empty.c_str(), 0600), 0);
  EXPECT_THROW(readSecretFile(empty, "--pool-password-file"), ConfigError);
  EXPECT_THROW(readSecretFile((directory.path() / "absent").string(), "--pool-password-file"),
               ConfigError);
}

TEST(SecretFileTest, ThePasswordFileWinsOverTheEnvironmentOverThePlaceholder) {
  const TempDir directory;
  const std::string secret = directory.write("pool", "from-file\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  // Offers a password in each check that uses it, so the file wins by precedence and not because
  // nothing else was available.
  const auto environment = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "VANTORICK_POOL_PASSWORD") return "from-environment";
    return std::nullopt;
  };
  const auto none = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  ParsedCommandLine withFile;
  withFile.options = {{"pool-password-file", secret}};
  EXPECT_EQ(poolPassword(withFile, environment).value, "from-file");
  EXPECT_EQ(poolPassword(withFile, environment).origin, PoolPassword::Origin::file);
  EXPECT_EQ(poolPassword(ParsedCommandLine{}, environment).value, "from-environment");
  // With neither a file nor a variable there is still a result, marked as a placeholder so that
  // callers can tell it from a real password.
  EXPECT_EQ(poolPassword(ParsedCommandLine{}, none).origin, PoolPassword::Origin::placeholder);
  // A file named in the config file is named so in the refusal.
  ASSERT_EQ(::chmod(secret.c_str(), 0644), 0);
  // Together these two fields make the option look as if it came from the config file, which
  // changes its label from --pool-password-file to "rig.json: pool-password-file".
  withFile.configFile = "rig.json";
  withFile.fromFile = {"pool-password-file"};
  try {
    poolPassword(withFile, environment);
    ADD_FAILURE();
  } catch (const ConfigError& error) {
    // The comparison stops before the mode and the chmod advice, because only the label is of
    // interest here.
    EXPECT_TRUE(std::string(error.what())
                    .starts_with("rig.json: "
                                 "pool-password-file " +
                                 secret + ": others than its owner"))
        << error.what();
  }
}

}  // namespace
}  // namespace vantorick
