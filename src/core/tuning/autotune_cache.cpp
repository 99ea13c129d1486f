/*
 * Keeps tuning results in one JSON file, each stored under the identity of the binary, device,
 * profile and workload it was measured for. Loading and saving take the same path: check the
 * directory, take the side lock, remove orphaned temporary files, then read the records. A save
 * also merges in the new record and replaces the file before the lock is released. Trouble with
 * the cache gives no result or false, with a warning at most, while a file that cannot be decoded
 * counts as empty and is overwritten by the next save.
 */
#include "core/tuning/autotune_cache.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/common/bytes.hpp"
#include "core/common/private_files.hpp"
#include "core/tuning/strict_json.hpp"

namespace vantorick {
namespace {

namespace fs = std::filesystem;

// An exclusive flock on the side lock file for the lifetime of the object.
class CacheLock {
 public:
  // Waits until the lock is free and reports the outcome through held() and untrusted(), so a
  // caller must check held() before touching the cache. The lock sits on a side file because a
  // lock on the cache file would not carry over to the file that replaces it.
  explicit CacheLock(const fs::path& cacheFile) {
    const fs::path path = cacheFile.string() + ".lock";
    // O_EXCL tells a file created here from one that was there before; only the former gets its
    // mode set, and the latter is judged as found.
    int raw = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw >= 0) {
      // Created here: set the mode exactly, whatever the umask.
      if (fchmod(raw, 0600) != 0) {
        close(raw);
        return;
      }
    } else if (errno == EEXIST) {
      raw = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    }
    // When either open failed, raw is -1 and the lock is neither held nor untrusted, so callers
    // give up without a warning.
    FileDescriptor fd(raw);
    if (!fd.valid()) return;
    struct stat info {};
    if (fstat(fd.get(), &info) != 0 || !privateToUs(info)) {
      untrusted_ = true;
      return;
    }
    int status;
    // flock blocks without a time limit while another process holds the lock. A signal may
    // interrupt the wait, which is then resumed.
    do {
      status = flock(fd.get(), LOCK_EX);
    } while (status != 0 && errno == EINTR);
    // Ownership passes to fd_ only with the lock taken, so the destructor never unlocks a lock
    // that was not obtained.
    if (status == 0) fd_ = fd.release();
  }
  ~CacheLock() {
    if (fd_ >= 0) {
      flock(fd_, LOCK_UN);
      close(fd_);
    }
  }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;
  bool held() const { return fd_ >= 0; }
  // The lock file exists but belongs to another user or is writable by group or others.
  bool untrusted() const { return untrusted_; }

 private:
  int fd_ = -1;
  bool untrusted_ = false;
};

// The contents mean something only with the status `read`; the other states leave them empty.
struct CacheFile {
  enum class Status { absent, read, unreadable, untrusted } status = Status::absent;
  std::string contents;
};

// The whole file when it is a regular file of bounded size; never blocks on a FIFO.
CacheFile readCacheFile(const fs::path& path) {
  using Status = CacheFile::Status;
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // Only a missing file is the normal first run; any other failure to open, such as a denied
  // permission, is reported as unreadable.
  if (!fd.valid()) return {errno == ENOENT ? Status::absent : Status::unreadable, {}};
  struct stat info {};
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // even if the path is replaced meanwhile.
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {Status::unreadable, {}};
  if (!privateToUs(info)) return {Status::untrusted, {}};
  if (static_cast<std::uintmax_t>(info.st_size) > AutotuneCacheStore::maximumFileBytes) {
    return {Status::unreadable, {}};
  }
  CacheFile file{Status::read, {}};
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {Status::unreadable, {}};
    if (n == 0) break;
    file.contents.append(buffer, static_cast<std::size_t>(n));
    // The size from fstat can be outdated if the file grows during the read, so the limit is
    // applied again to what has arrived. The contents exceed it by at most one buffer before the
    // read stops.
    if (file.contents.size() > AutotuneCacheStore::maximumFileBytes)
      return {Status::unreadable, {}};
  }
  return file;
}

struct DecodedRecords {
  std::vector<AutotuneRecord> records;
  std::size_t unreadable = 0;  // records skipped
};

// The records of a version-1 file, record by record; absent when the file as a whole is not one.
std::optional<DecodedRecords> decodeRecords(const std::string& contents) {
  try {
    const auto envelope = nlohmann::json::parse(contents);
    if (!envelope.is_object()) return std::nullopt;
    // Another schema version discards the whole file, as the layout of its records cannot be
    // assumed.
    if (strict_json::integer(envelope, "schemaVersion") != AutotuneCacheIdentity::schemaVersion) {
      return std::nullopt;
    }
    const auto& records = envelope.at("records");
    if (!records.is_array()) return std::nullopt;
    DecodedRecords decoded;
    for (const auto& record : records) {
      // The inner try confines a bad record to itself: of ten records with one malformed, nine are
      // returned and unreadable is 1. The outer one handles faults of the envelope.
      try {
        decoded.records.push_back(record.get<AutotuneRecord>());
      } catch (const nlohmann::json::exception&) {
        ++decoded.unreadable;
      }
    }
    return decoded;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string keyFamily(const GPUArchitectureFingerprint& fingerprint) {
  return fingerprint.familyName();
}

}  // namespace

// One "name=value" line per field, joined by line feeds. The labels, their order and the separator
// all enter the hash in key(), so changing any of them changes every key. Records in the file are
// matched by comparing identities, not by this text.
std::string AutotuneCacheIdentity::keyText() const {
  const std::string lines[] = {
      "schema=" + std::to_string(schemaVersion),
      "algorithm=" + std::to_string(algorithmVersion),
      "binary=" + binarySHA256,
      "os=" + fingerprint.operatingSystemBuild,
      "architecture=" + fingerprint.architectureName,
      "name=" + fingerprint.deviceName,
      "family=" + keyFamily(fingerprint),
      "searchWidth=" + std::to_string(fingerprint.searchThreadExecutionWidth),
      "searchLimit=" + std::to_string(fingerprint.searchMaxThreadsPerThreadgroup),
      "buildWidth=" + std::to_string(fingerprint.buildThreadExecutionWidth),
      "buildLimit=" + std::to_string(fingerprint.buildMaxThreadsPerThreadgroup),
      "profile=" + std::string(text(profile)),
      "overrides=" + normalizedOverrides,
      "workload=" + workloadSignature,
  };
  std::string joined;
  for (const auto& line : lines) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return joined;
}

std::string AutotuneCacheIdentity::key() const {
  return sha256Hex(keyText());
}

// The names written here must match those from_json reads. The schema version is not among them
// because save writes it once, on the envelope.
void to_json(nlohmann::json& json, const AutotuneCacheIdentity& identity) {
  json = nlohmann::json::object();
  json["binarySHA256"] = identity.binarySHA256;
  json["fingerprint"] = identity.fingerprint;
  json["profile"] = std::string(text(identity.profile));
  json["normalizedOverrides"] = identity.normalizedOverrides;
  json["workloadSignature"] = identity.workloadSignature;
}

void from_json(const nlohmann::json& json, AutotuneCacheIdentity& identity) {
  identity.binarySHA256 = strict_json::text(json, "binarySHA256");
  identity.fingerprint = json.at("fingerprint").get<GPUArchitectureFingerprint>();
  const auto profile = fromText<PerformanceProfile>(strict_json::text(json, "profile"));
  // An unknown profile name throws a JSON exception, so decodeRecords skips this record and keeps
  // the others.
  if (!profile) throw nlohmann::json::other_error::create(501, "profile: unknown value", &json);
  identity.profile = *profile;
  identity.normalizedOverrides = strict_json::text(json, "normalizedOverrides");
  identity.workloadSignature = strict_json::text(json, "workloadSignature");
}

void to_json(nlohmann::json& json, const AutotuneRecord& record) {
  json = nlohmann::json::object();
  json["identity"] = record.identity;
  json["configuration"] = record.configuration;
  nlohmann::json measurements = nlohmann::json::object();
  for (const auto& [name, value] : record.measurements) {
    // JSON has no NaN or infinity: the library would write null, which from_json refuses as not a
    // number, and the entire record would be lost at the next load. Leaving out the one value
    // saves the rest.
    if (std::isfinite(value)) measurements[name] = value;
  }
  json["measurements"] = measurements;
  json["tunedAt"] = iso8601(record.tunedAt);
}

void from_json(const nlohmann::json& json, AutotuneRecord& record) {
  record.identity = json.at("identity").get<AutotuneCacheIdentity>();
  record.configuration = json.at("configuration").get<MetalExecutionConfiguration>();
  const auto& measurements = json.at("measurements");
  if (!measurements.is_object()) {
    throw nlohmann::json::type_error::create(302, "measurements is not an object", &json);
  }
  // The target may already hold measurements; without clearing, names absent from the JSON would
  // survive.
  record.measurements.clear();
  for (const auto& [name, value] : measurements.items()) {
    if (!value.is_number()) {
      throw nlohmann::json::type_error::create(302, "measurement is not a number", &value);
    }
    record.measurements[name] = value.get<double>();
  }
  const auto tunedAt = parseISO8601(strict_json::text(json, "tunedAt"));
  if (!tunedAt) throw nlohmann::json::other_error::create(501, "tunedAt: not a date", &json);
  record.tunedAt = *tunedAt;
}

// Writes UTC in whole seconds. With a four-digit year the text has 20 characters (10 for the date,
// the T, 8 for the time, the Z), the exact length parseISO8601 demands.
std::string iso8601(std::chrono::sys_seconds time) {
  const std::time_t seconds = time.time_since_epoch().count();
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::optional<std::chrono::sys_seconds> parseISO8601(const std::string& text) {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int consumed = 0;
  // A count of 6 does not prove that the final Z matched, since sscanf counts only converted
  // fields. %n is reached only after the Z, so consumed stays 0 without it, and 20 means the whole
  // text was used.
  if (text.size() != 20 ||
      std::sscanf(text.c_str(), "%4d-%2u-%2uT%2u:%2u:%2uZ%n", &year, &month, &day, &hour, &minute,
                  &second, &consumed) != 6 ||
      consumed != 20) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(day)};
  // The scan limits digits, not ranges: February 30 or hour 24 gets this far and is refused here.
  // A leap second written as 60 is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

fs::path AutotuneCacheStore::defaultURL(const std::optional<std::string>& xdgCacheHome,
                                        const fs::path& home) {
  return cacheDirectory(xdgCacheHome, home) / "autotune-v1.json";
}

// The flag is set only when a warning is really written. The directory, the lock and the cache
// file share untrustedReported_, so the first of them to be reported silences the other two.
void AutotuneCacheStore::warnOnce(bool& given, const std::string& text) const {
  if (given || warnings_ == nullptr) return;
  given = true;
  *warnings_ << "warning: " << text << '\n' << std::flush;
}

bool AutotuneCacheStore::trustedDirectory() const {
  // A bare file name has an empty parent path, which stat could not open; "." stands for the
  // current directory.
  const fs::path directory = url_.has_parent_path() ? url_.parent_path() : fs::path(".");
  struct stat info {};
  if (stat(directory.c_str(), &info) != 0) return false;  // a failure of its own
  // Not a directory at all: the save fails and says so on its own.
  if (!S_ISDIR(info.st_mode)) return false;
  if (privateToUs(info)) return true;
  warnOnce(untrustedReported_, "autotuning cache directory " + directory.string() +
                                   " is owned by another user or writable by group or others; "
                                   "tuning results are not cached");
  return false;
}

void AutotuneCacheStore::warnUntrustedLock() const {
  warnOnce(untrustedReported_, "autotuning cache lock " + url_.string() +
                                   ".lock is owned by another user or writable by group or "
                                   "others; tuning results are not cached");
}

// Only names this store's own writes make ("<file>.tmp-" and six letters or digits), only
// regular files of the running user, and only those left long enough to be orphans.
void AutotuneCacheStore::removeStaleTemporaryFiles() const {
  const fs::path directory = url_.has_parent_path() ? url_.parent_path() : fs::path(".");
  const std::string prefix = url_.filename().string() + ".tmp-";
  const auto now = std::chrono::system_clock::now();
  std::error_code error;
  // The error_code overloads do not throw: a directory that cannot be listed just ends the
  // cleanup, which must not make a load or save fail.
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // The length is compared first so that the iterator offset below stays inside the name. For
    // "autotune-v1.json" the prefix has 21 characters, so only names of 27 are considered.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix) ||
        !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; })) {
      continue;
    }
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link is not a regular file here and is left
    // alone.
    if (lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != geteuid()) {
      continue;
    }
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // A modification time in the future gives a negative age, so such a file stays.
    if (now - modified >= staleTemporaryAge) unlink(it->path().c_str());
  }
}

// Under the lock. Absent when the file must not be used (another user's, or writable by
// others); an unreadable file or record is reported and reads as no records.
std::optional<std::vector<AutotuneRecord>> AutotuneCacheStore::readRecords() const {
  // The two kinds of empty result differ for save: an empty list lets it write a new file over the
  // old one, while nullopt forbids it to write at all.
  const CacheFile file = readCacheFile(url_);
  switch (file.status) {
    case CacheFile::Status::absent:
      return std::vector<AutotuneRecord>{};
    case CacheFile::Status::untrusted:
      warnOnce(untrustedReported_, "autotuning cache " + url_.string() +
                                       " is owned by another user or writable by group or "
                                       "others; tuning results are not cached");
      return std::nullopt;
    case CacheFile::Status::unreadable:
      break;
    case CacheFile::Status::read:
      if (auto decoded = decodeRecords(file.contents)) {
        if (decoded->unreadable > 0) {
          warnOnce(unreadableReported_,
                   "autotuning cache " + url_.string() + ": " +
                       std::to_string(decoded->unreadable) +
                       " unreadable record(s) skipped; they are dropped at the next save");
        }
        // The records are a member of a local object, so a plain return would copy them; the move
        // avoids that.
        return std::move(decoded->records);
      }
      break;
  }
  warnOnce(unreadableReported_, "autotuning cache " + url_.string() +
                                    " cannot be read; it is replaced at the next save");
  return std::vector<AutotuneRecord>{};
}

// Even a lookup may create the directory and the lock file, and may delete old temporary files.
// The directory is checked before the lock is opened, so no lock file is made in one that others
// can write to.
std::optional<AutotuneRecord> AutotuneCacheStore::load(
    const AutotuneCacheIdentity& identity) const {
  if (!namesAFile()) return std::nullopt;
  // The result can be ignored, as trustedDirectory fails on a directory that is still missing.
  createPrivateDirectories(url_.parent_path());
  if (!trustedDirectory()) return std::nullopt;
  const CacheLock lock(url_);
  if (lock.untrusted()) warnUntrustedLock();
  if (!lock.held()) return std::nullopt;
  removeStaleTemporaryFiles();
  const auto records = readRecords();
  if (!records) return std::nullopt;
  for (const auto& record : *records) {
    // The configuration comes from a file and may be out of range for the device, so it is
    // validated again; an invalid one is passed over and the search goes on.
    if (record.identity == identity && record.configuration.isValid(identity.fingerprint)) {
      return record;
    }
  }
  return std::nullopt;
}

// Returns true only when replaceAtomically reports success; an invalid configuration is refused
// before anything on disk is touched.
bool AutotuneCacheStore::save(const AutotuneRecord& record) const {
  if (!record.configuration.isValid(record.identity.fingerprint) || !namesAFile()) return false;
  if (!createPrivateDirectories(url_.parent_path())) return false;
  if (!trustedDirectory()) return false;
  // The lock is held from before the read until after the replacement. Otherwise two processes
  // could read the same list, and the later write would drop the record of the earlier one.
  const CacheLock lock(url_);
  if (lock.untrusted()) warnUntrustedLock();
  if (!lock.held()) return false;
  removeStaleTemporaryFiles();
  auto existing = readRecords();
  if (!existing) return false;
  std::vector<AutotuneRecord> records{record};
  for (auto& other : *existing) {
    // An older record of the same identity is left out, so the new one takes its place instead of
    // standing beside it.
    if (!(other.identity == record.identity)) records.push_back(std::move(other));
  }
  // The new record goes first, so a tie in tunedAt never pushes it past the cut.
  std::ranges::stable_sort(records, std::greater<>{}, &AutotuneRecord::tunedAt);
  // The order is newest first, so the cut removes the oldest: with recordLimit other identities
  // stored, adding one makes recordLimit + 1 and the last is dropped.
  if (records.size() > recordLimit) records.resize(recordLimit);
  std::string bytes;
  // dump throws on a string that is not valid UTF-8. The text is built completely before the file
  // is touched, so such a failure leaves the old cache as it was.
  try {
    nlohmann::json envelope = nlohmann::json::object();
    envelope["schemaVersion"] = AutotuneCacheIdentity::schemaVersion;
    envelope["records"] = records;
    bytes = envelope.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return replaceAtomically(url_, bytes);
}

}  // namespace vantorick
