#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

// Files of the per-user cache directory: created private (0700 directories, 0600 files),
// trusted only while they belong to the running user and nobody else may write them, and
// replaced atomically.
namespace vantorick {

// $XDG_CACHE_HOME/dev.vantorick when XDG_CACHE_HOME is absolute, else
// <home>/.cache/dev.vantorick.
std::filesystem::path cacheDirectory(const std::optional<std::string>& xdgCacheHome,
                                     const std::filesystem::path& home);

// Creates the missing directories of `directory` with mode 0700; existing ones are left as
// they are (their mode is never changed).
bool createPrivateDirectories(const std::filesystem::path& directory);

// Owned by the running user and writable by nobody else.
bool privateToUs(const struct stat& info);

// A directory that exists and is private to us.
bool trustedDirectory(const std::filesystem::path& directory);

// Temporary file beside the target with mode 0600 from the start, fsync, rename, fsync the
// directory. On failure the target is untouched and the temporary file is gone.
bool replaceAtomically(const std::filesystem::path& target, const std::string& bytes);

// 64 lower-case hexadecimal digits.
std::string sha256Hex(const std::string& bytes);

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace vantorick
