/*
 * Exercises the autotuning cache from the text of its key up to writers in two processes. Most
 * tests point an AutotuneCacheStore at a file in a TempDir, save records built by identity() and
 * record(), then load them back or inspect the JSON itself; others write or damage the file by
 * hand first. Identities mostly differ by workload name, and record times are offsets from one
 * fixed second, so the expected order of records does not depend on the clock.
 */
#include "core/tuning/autotune_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tuning_test_support.hpp"

namespace vantorick {
namespace {

namespace fs = std::filesystem;
using testing_support::sampleFingerprint;

class TempDir {
 public:
  TempDir() {
    std::string pattern = fs::temp_directory_path() / "vantorick-cache-XXXXXX";
    // mkdtemp makes the directory with mode 0700 and the caller as owner, which the store's checks
    // on ownership and write permission accept.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // Removing entries needs write and search permission on the directory, so the mode is reset in
    // case a test changed it.
    chmod(path_.c_str(), 0700);
    fs::remove_all(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened gives an empty string and no error, so callers that must tell a
// missing file from an empty one check for existence themselves.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mask keeps the permission bits with setuid, setgid and sticky but drops the file type, so
// results compare directly with values such as 0600. A failed stat is reported as a test failure
// and gives 0.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Two calls with the same workload must give equal identities, because tests save under one call's
// result and load with another's. The 64 letters have the length of a SHA-256 digest in
// hexadecimal.
AutotuneCacheIdentity identity(const std::string& workload = "u32pair-inline-m/overlap/search") {
  AutotuneCacheIdentity id;
  id.binarySHA256 = std::string(64, 'a');
  id.fingerprint = sampleFingerprint();
  id.profile = PerformanceProfile::efficiency;
  id.normalizedOverrides = MetalExecutionOverrides{}.normalized();
  id.workloadSignature = workload;
  return id;
}

// The configuration starts from the profile's fallback, so that it passes the store's validity
// check, and only the batch size is replaced. The measurements stay the same for every batch, so
// their names do not follow the batch argument.
AutotuneRecord record(const AutotuneCacheIdentity& id, std::int64_t tunedAtSeconds,
                      std::int64_t batch = 131072) {
  AutotuneRecord r;
  r.identity = id;
  r.configuration = MetalExecutionConfiguration::safeFallback(id.profile);
  r.configuration.batchNonces = batch;
  r.measurements = {{"autotune.complete", 1.0}, {"batch_nonces.131072.ratio", 1.25}};
  r.tunedAt = std::chrono::sys_seconds(std::chrono::seconds(tunedAtSeconds));
  return r;
}

// "w3", "p1.2.0": a workload name per saved record.
template <typename... Numbers>
std::string numbered(std::string prefix, Numbers... numbers) {
  ((prefix.append(std::to_string(numbers)).push_back('.')), ...);
  // Each number is followed by a dot, the last one too: "w" with 3 gives "w3." and "p" with 1, 2,
  // 0 gives "p1.2.0.". The dots keep number lists apart that would otherwise run together, such as
  // 1, 11 and 11, 1.
  return prefix;
}

constexpr std::int64_t kSomeDay = 1714564800;  // 2024-05-01T12:00:00Z

TEST(AutotuneCacheKeyTest, KeyMatchesAnIndependentlyComputedDigest) {
  // cache-key-lines.txt holds the 14 lines; cache-key.json the digest Python computed of them.
  const std::string dir = std::string(VANTORICK_SOURCE_DIR) + "/tests/core/tuning/fixtures/";
  std::string lines = readFile(dir + "cache-key-lines.txt");
  // This must end the test on failure: a missing fixture reads as an empty string, and pop_back on
  // an empty string is undefined. The last newline goes because keyText() ends without one.
  ASSERT_TRUE(lines.ends_with("\n"));
  lines.pop_back();
  const auto fixture = nlohmann::json::parse(readFile(dir + "cache-key.json"));

  AutotuneCacheIdentity id;
  id.binarySHA256 = "3f0a9c1e5b7d2468ace013579bdf2468ace013579bdf2468ace013579bdf24";
  id.fingerprint = GPUArchitectureFingerprint::make(
      "cpu-haswell-AMD EPYC 7B13", "x86-64-v3", std::nullopt, std::nullopt, 8, 4096, 16, 1024,
      "6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)");
  id.profile = PerformanceProfile::peak;
  MetalExecutionOverrides overrides;
  overrides.searchThreadgroupSize = 256;
  id.normalizedOverrides = overrides.normalized();
  id.workloadSignature = "u32pair-inline-m/overlap/search";
  // The text is compared before the digest, so that a change in the key's format shows up as a
  // readable difference and not just as another hash.
  EXPECT_EQ(id.keyText(), lines);
  EXPECT_EQ(id.key(), fixture.at("key").get<std::string>());
}

// Each change is applied to a new copy of the base identity. The set then has to hold the base key
// and one key for each of the 12 changes, 13 in all; a change that left the key alone, or two that
// led to the same key, would make it smaller.
TEST(AutotuneCacheKeyTest, EveryKeyLineChangesTheKeyButTheGenerationDoesNot) {
  const auto base = identity();
  const std::vector<std::function<void(AutotuneCacheIdentity&)>> changes{
      [](auto& i) { i.binarySHA256 = "unavailable"; },
      [](auto& i) { i.fingerprint.operatingSystemBuild += "x"; },
      [](auto& i) { i.fingerprint.architectureName += "x"; },
      [](auto& i) { i.fingerprint.deviceName += "x"; },
      [](auto& i) { i.fingerprint.highestKnownAppleFamily.reset(); },
      [](auto& i) { i.fingerprint.searchThreadExecutionWidth = 64; },
      [](auto& i) { i.fingerprint.searchMaxThreadsPerThreadgroup = 512; },
      [](auto& i) { i.fingerprint.buildThreadExecutionWidth = 64; },
      [](auto& i) { i.fingerprint.buildMaxThreadsPerThreadgroup = 512; },
      [](auto& i) { i.profile = PerformanceProfile::peak; },
      [](auto& i) {
        MetalExecutionOverrides o;
        o.searchThreadgroupSize = 64;
        i.normalizedOverrides = o.normalized();
      },
      [](auto& i) { i.workloadSignature = "baseline/overlap/search"; },
  };
  std::set<std::string> keys{base.key()};
  for (const auto& change : changes) {
    auto changed = base;
    change(changed);
    keys.insert(changed.key());
  }
  EXPECT_EQ(keys.size(), changes.size() + 1);
  auto otherGeneration = base;
  otherGeneration.fingerprint.generation = AppleSiliconGeneration::m1;
  EXPECT_EQ(otherGeneration.key(), base.key());
  // The generation takes part in equality though not in the key, so two different identities can
  // share one key. A lookup by key alone would therefore mix them up.
  EXPECT_NE(otherGeneration, base);
}

// The first argument counts only when it is an absolute path. When it is absent, empty or
// relative, the location falls back to .cache under the second argument.
TEST(AutotuneCacheStoreTest, DefaultLocation) {
  EXPECT_EQ(AutotuneCacheStore::defaultURL("/x/cache", "/home/u"),
            "/x/cache/dev.vantorick/autotune-v1.json");
  EXPECT_EQ(AutotuneCacheStore::defaultURL(std::nullopt, "/home/u"),
            "/home/u/.cache/dev.vantorick/autotune-v1.json");
  EXPECT_EQ(AutotuneCacheStore::defaultURL("", "/home/u"),
            "/home/u/.cache/dev.vantorick/autotune-v1.json");
  EXPECT_EQ(AutotuneCacheStore::defaultURL("relative", "/home/u"),
            "/home/u/.cache/dev.vantorick/autotune-v1.json");
}

TEST(AutotuneCacheStoreTest, SaveCreatesPrivateFilesAndLoadsTheRecordBack) {
  const TempDir dir;
  const fs::path url = dir.path() / "a" / "b" / "autotune-v1.json";
  const AutotuneCacheStore store(url);
  // Loading before the first save finds nothing and must not create the cache file as a side
  // effect.
  EXPECT_EQ(store.load(identity()), std::nullopt);
  EXPECT_FALSE(fs::exists(url));
  const auto saved = record(identity(), kSomeDay);
  ASSERT_TRUE(store.save(saved));
  // Neither "a" nor "b" existed, so this checks that each directory level made by save is private,
  // not just the innermost one.
  EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(url.parent_path()), 0700u);
  EXPECT_EQ(modeOf(url), 0600u);
  EXPECT_EQ(modeOf(url.string() + ".lock"), 0600u);
  EXPECT_EQ(modeOf(dir.path()), 0700u);  // mkdtemp's own mode, untouched
  EXPECT_EQ(store.load(identity()), saved);

  const auto file = nlohmann::json::parse(readFile(url));
  EXPECT_EQ(file.at("schemaVersion"), 1);
  ASSERT_EQ(file.at("records").size(), 1u);
  const auto& stored = file.at("records")[0];
  EXPECT_EQ(stored.at("tunedAt"), "2024-05-01T12:00:00Z");
  EXPECT_EQ(stored.at("identity").at("profile"), "efficiency");
  EXPECT_EQ(stored.at("identity").at("fingerprint").at("generation"), "m3");
  EXPECT_EQ(stored.at("configuration").at("batchNonces"), 131072);
  // Pretty-printed with sorted keys.
  EXPECT_EQ(readFile(url), file.dump(2) + "\n");
  // Only the cache and its lock file are left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(url.parent_path()), fs::directory_iterator{}), 2);
}

// Mode 0755 lets others read but not write, so the store accepts the directory. It sets a private
// mode only on what it creates itself and leaves this one alone.
TEST(AutotuneCacheStoreTest, ExistingParentDirectoryKeepsItsMode) {
  const TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const AutotuneCacheStore store(dir.path() / "c.json");
  ASSERT_TRUE(store.save(record(identity(), kSomeDay)));
  EXPECT_EQ(modeOf(dir.path()), 0755u);
  EXPECT_EQ(modeOf(dir.path() / "c.json"), 0600u);
}

TEST(AutotuneCacheStoreTest, SameIdentityKeepsOnlyTheLaterRecordAndIdentitiesMatchWhole) {
  const TempDir dir;
  const AutotuneCacheStore store(dir.path() / "c.json");
  ASSERT_TRUE(store.save(record(identity(), kSomeDay, 131072)));
  ASSERT_TRUE(store.save(record(identity("other"), kSomeDay + 5)));
  ASSERT_TRUE(store.save(record(identity(), kSomeDay + 10, 524288)));
  // The third save has the identity of the first and replaces it, so its batch size is the one
  // loaded.
  EXPECT_EQ(store.load(identity())->configuration.batchNonces, 524288);
  const auto file = nlohmann::json::parse(readFile(dir.path() / "c.json"));
  // Three saves with two distinct identities leave two records. The replacement at ten seconds
  // comes before the other workload at five, so it is first in the file.
  ASSERT_EQ(file.at("records").size(), 2u);
  EXPECT_EQ(file.at("records")[0].at("tunedAt"), "2024-05-01T12:00:10Z");  // newest first

  // This identity has the same key as the saved one and differs only in its generation, so a miss
  // here proves that the store compares whole identities.
  auto otherGeneration = identity();
  otherGeneration.fingerprint.generation = AppleSiliconGeneration::m1;
  EXPECT_EQ(store.load(otherGeneration), std::nullopt);
  auto otherProfile = identity();
  otherProfile.profile = PerformanceProfile::peak;
  EXPECT_EQ(store.load(otherProfile), std::nullopt);
}

TEST(AutotuneCacheStoreTest, InvalidConfigurationIsNeitherSavedNorLoaded) {
  const TempDir dir;
  const AutotuneCacheStore store(dir.path() / "c.json");
  auto invalid = record(identity(), kSomeDay);
  invalid.configuration.searchThreadgroupSize = 80;  // not a multiple of 32
  EXPECT_FALSE(store.save(invalid));
  // The refusal has to come before anything is written, since no cache file may appear.
  EXPECT_FALSE(fs::exists(dir.path() / "c.json"));

  // Written by hand: the loader checks validity too.
  ASSERT_TRUE(store.save(record(identity(), kSomeDay)));
  auto file = nlohmann::json::parse(readFile(dir.path() / "c.json"));
  file["records"][0]["configuration"]["searchThreadgroupSize"] = 80;
  // Writing through the existing file keeps the mode save gave it, so the load gets past the
  // permission check and is turned down for the configuration: 80 is 2 times 32 with 16 left over.
  std::ofstream(dir.path() / "c.json") << file.dump();
  EXPECT_EQ(store.load(identity()), std::nullopt);
}

TEST(AutotuneCacheStoreTest, RecordCapDropsTheOldest) {
  const TempDir dir;
  const AutotuneCacheStore store(dir.path() / "c.json");
  // The cap is 128 and the times rise by one second, so the last of the 129 saves pushes out
  // number 0, while 1 and 128 mark both ends of what stays.
  for (int i = 0; i < 129; ++i) {
    ASSERT_TRUE(store.save(record(identity(numbered("w", i)), kSomeDay + i)));
  }
  EXPECT_EQ(store.load(identity(numbered("w", 0))), std::nullopt);
  EXPECT_NE(store.load(identity(numbered("w", 1))), std::nullopt);
  EXPECT_NE(store.load(identity(numbered("w", 128))), std::nullopt);
  EXPECT_EQ(nlohmann::json::parse(readFile(dir.path() / "c.json")).at("records").size(), 128u);
}

TEST(AutotuneCacheStoreTest, SavesWithinOneSecondAlwaysKeepTheNewRecord) {
  const TempDir dir;
  const AutotuneCacheStore store(dir.path() / "c.json");
  // All the times are equal here, so time alone cannot choose what to drop. The check after each
  // save matters most at the last one, where the cap is exceeded and the record just saved must
  // not be the one that goes.
  for (int i = 0; i < 129; ++i) {
    const auto id = identity(numbered("w", i));
    ASSERT_TRUE(store.save(record(id, kSomeDay)));
    ASSERT_NE(store.load(id), std::nullopt) << i;
  }
  EXPECT_EQ(store.load(identity(numbered("w", 0))),
            std::nullopt);  // the oldest save of the tie goes
  EXPECT_EQ(nlohmann::json::parse(readFile(dir.path() / "c.json")).at("records").size(), 128u);
}

TEST(AutotuneCacheStoreTest, UnreadableFilesReadAsEmptyAndAreReplaced) {
  // The valid text is built straight from the JSON conversion and not by a save, so the cases
  // below can damage it without a store being involved.
  const std::string valid = [] {
    nlohmann::json envelope{{"schemaVersion", 1},
                            {"records", nlohmann::json::array({record(identity(), kSomeDay)})}};
    return envelope.dump();
  }();
  // Each call parses the valid text again and sets one field, so a case carries only its own
  // damage.
  const auto withRecordField = [&](const char* section, const char* key, nlohmann::json value) {
    auto envelope = nlohmann::json::parse(valid);
    envelope["records"][0][section][key] = value;
    return envelope.dump();
  };
  // Some cases are close to valid on purpose. The batch 131072.5 is a number but not a whole one,
  // and 18446744073709551615 is 2^64 - 1, which does not fit a signed 64-bit integer.
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{\"schemaVersion\": 1, \"records\": ["},
      {"empty", ""},
      {"schema 2",
       nlohmann::json{{"schemaVersion", 2}, {"records", nlohmann::json::array()}}.dump()},
      {"schema 1.0",
       [&] {
         auto e = nlohmann::json::parse(valid);
         // The JSON library finds 1.0 equal to 1 when it compares numbers, so refusing this file
         // takes a check of the type and not only of the value.
         e["schemaVersion"] = 1.0;
         return e.dump();
       }()},
      {"records not an array", R"({"schemaVersion":1,"records":{}})"},
      {"float field", withRecordField("configuration", "batchNonces", 131072.5)},
      {"huge integer", withRecordField("configuration", "batchNonces", 18446744073709551615ULL)},
      {"unknown profile", withRecordField("identity", "profile", "turbo")},
      {"bad date",
       [&] {
         auto e = nlohmann::json::parse(valid);
         e["records"][0]["tunedAt"] = "2024-05-01";
         return e.dump();
       }()},
      {"missing measurements",
       [&] {
         auto e = nlohmann::json::parse(valid);
         e["records"][0].erase("measurements");
         return e.dump();
       }()},
      {"string measurement", withRecordField("measurements", "x", "1")},
  };
  // The valid file itself loads, so each case fails for its own reason.
  {
    const TempDir dir;
    std::ofstream(dir.path() / "c.json") << valid;
    ASSERT_NE(AutotuneCacheStore(dir.path() / "c.json").load(identity()), std::nullopt);
  }
  for (const auto& [what, contents] : cases) {
    const TempDir dir;
    const AutotuneCacheStore store(dir.path() / "c.json");
    std::ofstream(dir.path() / "c.json") << contents;
    EXPECT_EQ(store.load(identity()), std::nullopt) << what;
    // Unreadable content must not block the cache for good: the save succeeds and starts the file
    // anew.
    ASSERT_TRUE(store.save(record(identity("new"), kSomeDay))) << what;
    const auto file = nlohmann::json::parse(readFile(dir.path() / "c.json"));
    EXPECT_EQ(file.at("schemaVersion"), 1) << what;
    // Exactly one record means nothing of the old file was carried over, not even the intact
    // record of the case with schema 1.0.
    ASSERT_EQ(file.at("records").size(), 1u) << what;
    EXPECT_NE(store.load(identity("new")), std::nullopt) << what;
  }
}

// One record that cannot be read costs only itself: the others load, one warning tells of it,
// and the next save writes the file without it.
TEST(AutotuneCacheStoreTest, OneCorruptRecordKeepsTheOthers) {
  const TempDir dir;
  const fs::path url = dir.path() / "c.json";
  nlohmann::json envelope{{"schemaVersion", 1},
                          {"records", nlohmann::json::array({record(identity("first"), kSomeDay),
                                                             record(identity("bad"), kSomeDay),
                                                             record(identity("last"), kSomeDay)})}};
  // The two damaged entries fail in different ways: this one is a whole record with an unknown
  // profile, the one appended next is not even an object. The warning counts both.
  envelope["records"][1]["identity"]["profile"] = "turbo";
  envelope["records"].push_back("not a record");
  std::ofstream(url) << envelope.dump();
  std::ostringstream warnings;
  const AutotuneCacheStore store(url, &warnings);
  EXPECT_NE(store.load(identity("first")), std::nullopt);
  EXPECT_NE(store.load(identity("last")), std::nullopt);
  EXPECT_EQ(warnings.str(), "warning: autotuning cache " + url.string() +
                                ": 2 unreadable record(s) skipped; they are dropped at the next "
                                "save\n");
  ASSERT_TRUE(store.save(record(identity("new"), kSomeDay + 1)));
  const auto file = nlohmann::json::parse(readFile(url));
  // Two readable records and the new one make three; both damaged entries are gone.
  ASSERT_EQ(file.at("records").size(), 3u);
  for (const auto& stored : file.at("records")) {
    EXPECT_NE(stored.at("identity").at("workloadSignature"), "bad");
  }
  for (const char* workload : {"first", "last", "new"}) {
    EXPECT_NE(store.load(identity(workload)), std::nullopt) << workload;
  }
  const std::string reported = warnings.str();
  // The loads and the save above all went through the same store, yet the text holds a single
  // line, so the store warns once and not at each access.
  EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << reported;
}

// A directory or file another user owns, or that group or others may write, is never used: a
// planted record is not loaded, nothing is written, and one warning says why.
TEST(AutotuneCacheStoreTest, ForeignOrSharedDirectoryOrFileIsRefused) {
  struct Case {
    const char* what;
    bool file;  // the file is changed, else its directory
    // Returns false when the system refuses the change, which lets the loop pass over a case it
    // has no right to set up.
    std::function<bool(const fs::path&)> change;
  };
  const Case cases[] = {
      {"group-writable directory", false,
       [](const fs::path& p) { return chmod(p.c_str(), 0770) == 0; }},
      {"others-writable directory", false,
       [](const fs::path& p) { return chmod(p.c_str(), 0702) == 0; }},
      {"group-writable file", true, [](const fs::path& p) { return chmod(p.c_str(), 0620) == 0; }},
      {"foreign directory", false,
       [](const fs::path& p) { return chown(p.c_str(), 65534, 65534) == 0; }},
      {"foreign file", true, [](const fs::path& p) { return chown(p.c_str(), 65534, 65534) == 0; }},
  };
  for (const auto& c : cases) {
    const TempDir dir;
    const fs::path url = dir.path() / "cache" / "c.json";
    // The record is saved while the owner and modes are still in order, so a later miss is due to
    // the change and not to a missing record.
    ASSERT_TRUE(AutotuneCacheStore(url).save(record(identity(), kSomeDay))) << c.what;
    const std::string before = readFile(url);
    if (!c.change(c.file ? url : url.parent_path())) {
      // Changing the owner needs root; the mode cases still run.
      EXPECT_NE(geteuid(), 0u) << c.what;
      continue;
    }
    std::ostringstream warnings;
    const AutotuneCacheStore store(url, &warnings);
    EXPECT_EQ(store.load(identity()), std::nullopt) << c.what;
    EXPECT_FALSE(store.save(record(identity("other"), kSomeDay))) << c.what;
    // The refused save must leave the file byte for byte as it was.
    EXPECT_EQ(readFile(url), before) << c.what;
    const std::string named = c.file ? "autotuning cache " + url.string()
                                     : "autotuning cache directory " + url.parent_path().string();
    // The load and the save were both refused, but the warning comes once, and it names the file
    // or the directory depending on which of them failed the check.
    EXPECT_EQ(warnings.str(), "warning: " + named +
                                  " is owned by another user or writable by group or others; "
                                  "tuning results are not cached\n")
        << c.what;
  }
}

// A write cut off by a crash leaves its temporary file behind; the next access under the lock
// removes it once it is old enough to be an orphan, and leaves everything else alone.
TEST(AutotuneCacheStoreTest, OrphanedTemporaryFilesAreRemovedUnderTheLock) {
  const TempDir dir;
  const fs::path url = dir.path() / "c.json";
  // Moves both the access and the modification time back by the given span, so that a file can
  // look old without the test having to wait.
  const auto age = [](const fs::path& path, std::chrono::seconds seconds) {
    const auto when = std::chrono::system_clock::now() - seconds;
    const timespec times[2] = {{std::chrono::system_clock::to_time_t(when), 0},
                               {std::chrono::system_clock::to_time_t(when), 0}};
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
  };
  const std::pair<const char*, bool> files[] = {
      {"c.json.tmp-AbC123", true},    // an orphan of this cache
      {"c.json.tmp-fresh1", false},   // a write in progress elsewhere
      {"c.json.tmp-AbC1234", false},  // not a name this cache makes
      {"d.json.tmp-AbC123", false},   // another cache's
      {"c.json.tmp-AbC_12", false},
  };
  for (const auto& [name, orphan] : files) {
    std::ofstream(dir.path() / name) << "{partial";
    // The other files are all made old enough to remove, so those that stay do so because of their
    // names. This one has a fitting name, six letters or digits after the prefix, and stays only
    // because it is new.
    if (std::string(name) != "c.json.tmp-fresh1") {
      ASSERT_TRUE(age(dir.path() / name, std::chrono::minutes(5))) << name;
    }
  }
  const AutotuneCacheStore store(url);
  // There is no cache file yet, so this shows that a load with nothing to read still clears
  // orphans.
  EXPECT_EQ(store.load(identity()), std::nullopt);
  for (const auto& [name, orphan] : files)
    EXPECT_EQ(fs::exists(dir.path() / name), !orphan) << name;
  // A second orphan is planted after the load so that its removal can only come from the save. Two
  // minutes of age are already enough.
  std::ofstream(dir.path() / "c.json.tmp-Zz9Zz9") << "{partial";
  ASSERT_TRUE(age(dir.path() / "c.json.tmp-Zz9Zz9", std::chrono::minutes(2)));
  ASSERT_TRUE(store.save(record(identity(), kSomeDay)));
  EXPECT_FALSE(fs::exists(dir.path() / "c.json.tmp-Zz9Zz9"));
  EXPECT_TRUE(fs::exists(dir.path() / "c.json.tmp-fresh1"));
  EXPECT_NE(store.load(identity()), std::nullopt);
}

TEST(AutotuneCacheStoreTest, FifoAtTheCachePathDoesNotHang) {
  const TempDir dir;
  const fs::path url = dir.path() / "c.json";
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a plain open in load would hang the test. The save then puts a regular file in its place.
  ASSERT_EQ(mkfifo(url.c_str(), 0600), 0);
  const AutotuneCacheStore store(url);
  EXPECT_EQ(store.load(identity()), std::nullopt);
  ASSERT_TRUE(store.save(record(identity(), kSomeDay)));
  EXPECT_TRUE(fs::is_regular_file(url));
  EXPECT_NE(store.load(identity()), std::nullopt);
}

TEST(AutotuneCacheStoreTest, OversizedFileReadsAsEmpty) {
  const TempDir dir;
  const AutotuneCacheStore store(dir.path() / "c.json");
  ASSERT_TRUE(store.save(record(identity(), kSomeDay)));
  {
    // Spaces after the document are still valid JSON, so only the size can make the load fail. The
    // inner block closes the stream, and so writes everything out, before the load.
    std::ofstream out(dir.path() / "c.json", std::ios::app);
    out << std::string(AutotuneCacheStore::maximumFileBytes, ' ');
  }
  EXPECT_EQ(store.load(identity()), std::nullopt);
}

TEST(AutotuneCacheStoreTest, LeftoverTemporaryFileDoesNotDisturbLoadOrSave) {
  const TempDir dir;
  const AutotuneCacheStore store(dir.path() / "c.json");
  ASSERT_TRUE(store.save(record(identity(), kSomeDay)));
  // The name is one the cache itself could have made, but the file is too new to be cleared as an
  // orphan, so load and save have to work beside it.
  std::ofstream(dir.path() / "c.json.tmp-AbC123") << "{garbage";
  EXPECT_NE(store.load(identity()), std::nullopt);
  ASSERT_TRUE(store.save(record(identity("two"), kSomeDay)));
  EXPECT_NE(store.load(identity()), std::nullopt);
  EXPECT_NE(store.load(identity("two")), std::nullopt);
}

TEST(AutotuneCacheStoreTest, NonFiniteMeasurementsAreLeftOut) {
  const TempDir dir;
  const AutotuneCacheStore store(dir.path() / "c.json");
  auto r = record(identity(), kSomeDay);
  // JSON has no way to write infinity or NaN, and the library would put null in their place, which
  // is not a number when read back. The store therefore drops these entries and keeps the rest of
  // the record.
  r.measurements["x.ratio"] = std::numeric_limits<double>::infinity();
  r.measurements["y.ratio"] = std::nan("");
  ASSERT_TRUE(store.save(r));
  const auto loaded = store.load(identity());
  ASSERT_NE(loaded, std::nullopt);
  EXPECT_FALSE(loaded->measurements.contains("x.ratio"));
  EXPECT_FALSE(loaded->measurements.contains("y.ratio"));
  EXPECT_EQ(loaded->measurements.at("batch_nonces.131072.ratio"), 1.25);
  ASSERT_TRUE(store.save(record(identity("second"), kSomeDay)));  // the file stays decodable
  EXPECT_NE(store.load(identity()), std::nullopt);
}

// Failures that hold even for root: a file where a directory must be, a directory where
// the cache file must be.
TEST(AutotuneCacheStoreTest, FailedSaveReportsFalseAndReplacesNothing) {
  const TempDir dir;
  std::ofstream(dir.path() / "plain") << "x";
  // A directory cannot be made below a regular file whoever asks, so this fails without relying on
  // permissions, which root would bypass.
  EXPECT_FALSE(AutotuneCacheStore(dir.path() / "plain" / "c.json").save(record(identity(), 0)));
  EXPECT_EQ(readFile(dir.path() / "plain"), "x");

  const fs::path occupied = dir.path() / "occupied";
  // The directory at the cache path is not empty, so a replacement that went ahead would show as
  // the loss of its content.
  fs::create_directories(occupied / "inside");
  EXPECT_FALSE(AutotuneCacheStore(occupied).save(record(identity(), kSomeDay)));
  EXPECT_TRUE(fs::is_directory(occupied / "inside"));
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    // Only names with the temporary marker count as a failure, so a lock file may remain beside
    // the occupied path.
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST(AutotuneCacheStoreTest, PathsNamingNoFileAreRefused) {
  const TempDir dir;
  // Neither path has a file name: one is empty and the other ends in a slash.
  for (const fs::path& url : {fs::path(), dir.path() / "sub/"}) {
    const AutotuneCacheStore store(url);
    EXPECT_FALSE(store.save(record(identity(), kSomeDay))) << url;
    EXPECT_EQ(store.load(identity()), std::nullopt) << url;
  }
  // The refusal comes before any work on disk, so there is no "sub" directory and no lock file
  // either.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(AutotuneCacheDateTest, ISO8601RoundTripAndRejections) {
  EXPECT_EQ(iso8601(std::chrono::sys_seconds(std::chrono::seconds(kSomeDay))),
            "2024-05-01T12:00:00Z");
  EXPECT_EQ(parseISO8601("2024-05-01T12:00:00Z"),
            std::chrono::sys_seconds(std::chrono::seconds(kSomeDay)));
  // Each text misses the one accepted form in its own way: a day February does not have, hour 24,
  // a space in place of the T, no Z, a fraction of a second, and no date at all.
  for (const char* bad : {"2024-02-30T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01 12:00:00Z",
                          "2024-05-01T12:00:00", "2024-05-01T12:00:00.5Z", "yesterday"}) {
    EXPECT_EQ(parseISO8601(bad), std::nullopt) << bad;
  }
}

// Threads in two processes save distinct identities at once; every record survives.
TEST(AutotuneCacheConcurrencyTest, ProcessesAndThreadsKeepEveryRecord) {
  const TempDir dir;
  // The "cache" directory does not exist yet, so the writers also compete to create it.
  const fs::path url = dir.path() / "cache" / "c.json";
  constexpr int kThreads = 3, kSaves = 4;
  const auto saveAll = [&](int process) {
    bool ok = true;
    std::vector<std::thread> threads;
    // Each thread writes only its own element, which is free of data races for char. A vector of
    // bool packs its elements into shared words, and neighbouring writes would conflict.
    std::vector<char> results(kThreads, 1);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Every thread opens its own store, so no shared object can put the saves in order; that
        // has to come from the lock on disk.
        const AutotuneCacheStore store(url);
        for (int i = 0; i < kSaves; ++i) {
          const auto id = identity(numbered("p", process, t, i));
          if (!store.save(record(id, kSomeDay + i))) results[t] = 0;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (const char r : results) ok = ok && r;
    return ok;
  };
  // The fork comes before this test starts any threads, because a child gets only the calling
  // thread and could inherit locks held by others.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit skips destructors and exit handlers. A normal return would run the child's copy of the
  // TempDir destructor and delete the directory while the parent is still using it.
  if (child == 0) _exit(saveAll(1) ? 0 : 1);
  const bool parentOk = saveAll(0);
  int status = 0;
  // The child has to be finished before the records are checked, or its last saves might not be in
  // the file yet.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(parentOk);
  const AutotuneCacheStore store(url);
  // Two processes with three threads of four saves make 24 records, well under the cap of 128, so
  // a missing one was lost to a concurrent write and not dropped for its age.
  for (int p = 0; p < 2; ++p) {
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kSaves; ++i) {
        const auto id = identity(numbered("p", p, t, i));
        EXPECT_NE(store.load(id), std::nullopt) << p << t << i;
      }
    }
  }
}

}  // namespace
}  // namespace vantorick
