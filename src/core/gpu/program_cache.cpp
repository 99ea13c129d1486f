#include "core/gpu/program_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/common/private_files.hpp"

namespace vantorick::gpu {
namespace {

namespace fs = std::filesystem;

// The file: this line, the key's length and text, the binary's length and SHA-256, the binary.
constexpr std::string_view kMagic = "vantorick program binary 1\n";

std::string encode(const std::string& key, const std::string& binary) {
  std::string out(kMagic);
  out += std::to_string(key.size()) + "\n" + key + "\n";
  out += std::to_string(binary.size()) + " " + sha256Hex(binary) + "\n";
  out += binary;
  return out;
}

// Reads a decimal length ending in `end` at `at`; advances past it.
std::optional<std::size_t> readLength(const std::string& text, std::size_t& at, char end) {
  const auto stop = text.find(end, at);
  if (stop == std::string::npos || stop == at || stop - at > 12) return std::nullopt;
  std::size_t value = 0;
  for (auto i = at; i < stop; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(text[i] - '0');
  }
  at = stop + 1;
  return value;
}

enum class Decoded { binary, otherKey, corrupt };

Decoded decode(const std::string& file, const std::string& key, std::string& binary) {
  if (file.compare(0, kMagic.size(), kMagic) != 0) return Decoded::corrupt;
  std::size_t at = kMagic.size();
  const auto keyLength = readLength(file, at, '\n');
  if (!keyLength || file.size() < at + *keyLength + 1) return Decoded::corrupt;
  const bool sameKey = file.compare(at, *keyLength, key) == 0 && *keyLength == key.size();
  at += *keyLength;
  if (file[at++] != '\n') return Decoded::corrupt;
  const auto binaryLength = readLength(file, at, ' ');
  if (!binaryLength || file.size() < at + 65) return Decoded::corrupt;
  const std::string digest = file.substr(at, 64);
  at += 64;
  if (file[at++] != '\n' || file.size() - at != *binaryLength) return Decoded::corrupt;
  binary = file.substr(at);
  if (sha256Hex(binary) != digest) return Decoded::corrupt;
  return sameKey ? Decoded::binary : Decoded::otherKey;
}

enum class Read { absent, read, untrusted, unreadable };

// The whole file when it is a regular file of ours of bounded size; never blocks on a FIFO.
Read readPrivateFile(const fs::path& path, std::string& contents) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT ? Read::absent : Read::unreadable;
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return Read::unreadable;
  if (!privateToUs(info)) return Read::untrusted;
  if (static_cast<std::uintmax_t>(info.st_size) > ProgramBinaryCache::maximumFileBytes) {
    return Read::unreadable;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Read::unreadable;
    if (n == 0) break;
    contents.append(buffer, static_cast<std::size_t>(n));
    if (contents.size() > ProgramBinaryCache::maximumFileBytes) return Read::unreadable;
  }
  return Read::read;
}

}  // namespace

ProgramBinaryCache::ProgramBinaryCache(fs::path directory, Warn warn)
    : directory_(std::move(directory)), warn_(std::move(warn)) {}

fs::path ProgramBinaryCache::fileFor(const std::string& key) const {
  return directory_ / ("program-" + sha256Hex(key) + ".bin");
}

void ProgramBinaryCache::warn(const std::string& text) {
  if (warn_) warn_(text);
}

bool ProgramBinaryCache::usable() {
  if (directory_.empty()) return false;
  createPrivateDirectories(directory_);
  if (trustedDirectory(directory_)) return true;
  struct stat info {};
  // A directory that is not ours alone is refused with a warning; a missing one that could not
  // be made is a failure of its own and stays quiet, as the autotune cache's does.
  if (!untrustedReported_ && stat(directory_.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    untrustedReported_ = true;
    warn("kernel program cache directory " + directory_.string() +
         " is owned by another user or writable by group or others; compiled kernels are not "
         "cached");
  }
  return false;
}

void ProgramBinaryCache::drop(const fs::path& file, const std::string& why) {
  unlink(file.c_str());
  if (dropped_.insert(file).second) {
    warn("kernel program cache file " + file.string() + " " + why +
         "; it is dropped and the kernels are compiled from source");
  }
}

std::optional<std::string> ProgramBinaryCache::load(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (!usable()) return std::nullopt;
  const auto file = fileFor(key);
  std::string contents;
  switch (readPrivateFile(file, contents)) {
    case Read::absent:
      return std::nullopt;
    case Read::untrusted:
      // Not ours to delete, nor to trust: compiled anew, and the store below replaces it.
      if (dropped_.insert(file).second) {
        warn("kernel program cache file " + file.string() +
             " is owned by another user or writable by group or others; it is not used");
      }
      return std::nullopt;
    case Read::unreadable:
      drop(file, "cannot be read");
      return std::nullopt;
    case Read::read:
      break;
  }
  std::string binary;
  switch (decode(contents, key, binary)) {
    case Decoded::binary:
      return binary;
    case Decoded::otherKey:
      // Two keys with one digest: never in practice; the newer build replaces the file.
      return std::nullopt;
    case Decoded::corrupt:
      drop(file, "is corrupt");
      return std::nullopt;
  }
  return std::nullopt;
}

bool ProgramBinaryCache::store(const std::string& key, const std::string& binary) {
  if (binary.empty() || binary.size() > maximumFileBytes) return false;
  std::lock_guard lock(mutex_);
  if (!usable()) return false;
  return replaceAtomically(fileFor(key), encode(key, binary));
}

void ProgramBinaryCache::refuse(const std::string& key, const std::string& why) {
  std::lock_guard lock(mutex_);
  drop(fileFor(key), "was refused by the driver (" + why + ")");
}

}  // namespace vantorick::gpu
