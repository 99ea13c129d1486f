#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace vantorick::gpu {

// Compiled kernel programs kept across runs, one file per program in the per-user cache
// directory (the autotune cache's): "program-<SHA-256 of the key>.bin", mode 0600, written
// atomically. The key text names the device, its driver, the kernel source and the build
// options, and is stored in the file, so a file is used only for the exact program it holds.
// A directory owned by another user or writable by others is not used at all. A file that
// cannot be read back whole, or that the driver refuses, is dropped with one warning and the
// program is built from source again. Thread-safe: devices compile on their own threads.
class ProgramBinaryCache {
 public:
  using Warn = std::function<void(const std::string&)>;
  // Programs of at most this size are kept.
  static constexpr std::uintmax_t maximumFileBytes = 256u << 20;

  // An empty directory keeps nothing; the builds are still counted.
  explicit ProgramBinaryCache(std::filesystem::path directory, Warn warn = {});

  // The binary stored for `key`, or nothing (absent, untrusted, corrupt: the last is dropped).
  std::optional<std::string> load(const std::string& key);
  // Keeps `binary` for `key`; false when nothing was written.
  bool store(const std::string& key, const std::string& binary);
  // The driver refused the binary stored for `key`: the file goes, with one warning.
  void refuse(const std::string& key, const std::string& why);

  std::filesystem::path fileFor(const std::string& key) const;
  const std::filesystem::path& directory() const { return directory_; }

  // What happened so far in this process: programs built from source, and programs made from
  // a stored binary.
  void countBuiltFromSource() { builtFromSource_ += 1; }
  void countLoaded() { loaded_ += 1; }
  std::int64_t builtFromSource() const { return builtFromSource_; }
  std::int64_t loaded() const { return loaded_; }

 private:
  // Creates the directory when missing; false (with one warning) when it is not ours alone.
  bool usable();
  void drop(const std::filesystem::path& file, const std::string& why);
  void warn(const std::string& text);

  const std::filesystem::path directory_;
  const Warn warn_;
  std::mutex mutex_;  // guards the files, untrustedReported_, dropped_
  bool untrustedReported_ = false;
  std::set<std::filesystem::path> dropped_;  // files warned about, once each
  std::atomic<std::int64_t> builtFromSource_ = 0;
  std::atomic<std::int64_t> loaded_ = 0;
};

}  // namespace vantorick::gpu
