#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/tuning/execution_configuration.hpp"

namespace vantorick {

// What a stored tuning result applies to; lookups compare whole identities.
struct AutotuneCacheIdentity {
  static constexpr int schemaVersion = 1;
  static constexpr int algorithmVersion = 2;

  std::string binarySHA256;
  GPUArchitectureFingerprint fingerprint;
  PerformanceProfile profile = PerformanceProfile::efficiency;
  std::string normalizedOverrides;
  std::string workloadSignature;

  // The 14 key lines joined by line feeds (the text the key is the SHA-256 of).
  std::string keyText() const;
  // 64 lower-case hexadecimal digits.
  std::string key() const;

  friend bool operator==(const AutotuneCacheIdentity&, const AutotuneCacheIdentity&) = default;
};

using Measurements = std::map<std::string, double, std::less<>>;

struct AutotuneRecord {
  AutotuneCacheIdentity identity;
  MetalExecutionConfiguration configuration;
  Measurements measurements;
  std::chrono::sys_seconds tunedAt{};

  friend bool operator==(const AutotuneRecord&, const AutotuneRecord&) = default;
};

void to_json(nlohmann::json& json, const AutotuneCacheIdentity& identity);
void from_json(const nlohmann::json& json, AutotuneCacheIdentity& identity);
// Non-finite measurements are left out: JSON cannot hold them.
void to_json(nlohmann::json& json, const AutotuneRecord& record);
void from_json(const nlohmann::json& json, AutotuneRecord& record);

// ISO 8601 in UTC with whole seconds ("2024-05-01T12:00:00Z").
std::string iso8601(std::chrono::sys_seconds time);
std::optional<std::chrono::sys_seconds> parseISO8601(const std::string& text);

// The per-machine cache file of tuning results. Every call reads the file afresh under an
// exclusive flock on "<url>.lock", so processes and threads serialize there; writes replace the
// file atomically. A directory or file owned by another user, or writable by group or others,
// is not used at all. Warnings (each kind once per store) go to `warnings` when given; a store
// with warnings is used by one thread at a time.
class AutotuneCacheStore {
 public:
  static constexpr std::size_t recordLimit = 128;
  static constexpr std::uintmax_t maximumFileBytes = 8 << 20;
  // Temporary files of an interrupted write older than this are removed under the lock.
  static constexpr std::chrono::seconds staleTemporaryAge{60};

  explicit AutotuneCacheStore(std::filesystem::path url, std::ostream* warnings = nullptr)
      : url_(std::move(url)), warnings_(warnings) {}
  const std::filesystem::path& url() const { return url_; }

  // $XDG_CACHE_HOME/dev.vantorick/autotune-v1.json, else <home>/.cache/dev.vantorick/...
  static std::filesystem::path defaultURL(const std::optional<std::string>& xdgCacheHome,
                                          const std::filesystem::path& home);

  // Every problem reads as absent; records that cannot be read are skipped, the others kept.
  std::optional<AutotuneRecord> load(const AutotuneCacheIdentity& identity) const;
  // True when the record was written; false leaves the file as it was. Unreadable records
  // are dropped from the rewritten file.
  bool save(const AutotuneRecord& record) const;

 private:
  // An empty path or one ending in "/" names no file (and would put the lock file elsewhere).
  bool namesAFile() const { return !url_.filename().empty(); }
  bool trustedDirectory() const;
  void warnOnce(bool& given, const std::string& text) const;
  void warnUntrustedLock() const;
  void removeStaleTemporaryFiles() const;
  std::optional<std::vector<AutotuneRecord>> readRecords() const;

  std::filesystem::path url_;
  std::ostream* warnings_;
  mutable bool untrustedReported_ = false;
  mutable bool unreadableReported_ = false;
};

}  // namespace vantorick
