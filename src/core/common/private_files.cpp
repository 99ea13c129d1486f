/*
 * Creates private directories, checks ownership and write permission, replaces files atomically
 * and computes SHA-256 digests. A replacement is written to a temporary file and flushed before it
 * takes the target's name, so readers see either the old content or the complete new one.
 */
#include "core/common/private_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>

#include "core/common/bytes.hpp"

namespace vantorick {

namespace fs = std::filesystem;

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) close(fd_);
}

fs::path cacheDirectory(const std::optional<std::string>& xdgCacheHome, const fs::path& home) {
  // Only an absolute XDG_CACHE_HOME counts; a relative one is to be ignored.
  const fs::path base = xdgCacheHome && !xdgCacheHome->empty() && xdgCacheHome->front() == '/'
                            ? fs::path(*xdgCacheHome)
                            : home / ".cache";
  return base / "dev.vantorick";
}

bool createPrivateDirectories(const fs::path& directory) {
  if (directory.empty()) return true;
  struct stat info {};
  if (stat(directory.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  // Parents come first. The comparison with the parent ends the recursion at the root, whose
  // parent is itself.
  if (directory.has_parent_path() && directory.parent_path() != directory &&
      !createPrivateDirectories(directory.parent_path())) {
    return false;
  }
  if (mkdir(directory.c_str(), 0700) != 0) {
    // Another process may have created the directory since the stat above; that counts as success,
    // and its mode is left alone.
    return errno == EEXIST && stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }
  // The process umask may have taken bits away; the directory is ours, so set them exactly.
  return chmod(directory.c_str(), 0700) == 0;
}

bool privateToUs(const struct stat& info) {
  return info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool trustedDirectory(const fs::path& directory) {
  struct stat info {};
  return stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && privateToUs(info);
}

namespace {

bool writeAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    // A signal interrupted the call before anything was written, so it is repeated; short writes
    // continue from the new offset.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool replaceAtomically(const fs::path& target, const std::string& bytes) {
  // Staying in the target's directory keeps both names on one filesystem, which rename needs.
  std::string pattern = target.string() + ".tmp-XXXXXX";
  FileDescriptor fd(mkstemp(pattern.data()));
  if (!fd.valid()) return false;
  const bool ok = fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), bytes) && fsync(fd.get()) == 0;
  // release() gives up ownership before close, so the destructor cannot close the same number
  // again. When an earlier step failed, the destructor closes it instead.
  if (!ok || close(fd.release()) != 0 || rename(pattern.c_str(), target.c_str()) != 0) {
    unlink(pattern.c_str());
    return false;
  }
  const auto directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
  FileDescriptor dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new content is already in place, so a failed flush of the directory entry does not change
  // the result.
  if (dir.valid()) fsync(dir.get());
  return true;
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return hex(std::span<const std::uint8_t>(digest, length));
}

}  // namespace vantorick
