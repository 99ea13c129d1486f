/*
 * Reads secrets from files closed to everyone but their owner, and picks the pool password from
 * its possible sources. readSecretFile checks the file's type and mode before opening it.
 * poolPassword calls it as soon as a password file is named, so a refused file ends the search
 * with an error and never falls back to the environment.
 */
#include "cli/config/secret_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cli/build_settings.hpp"
#include "cli/config/config_file.hpp"

namespace vantorick {
namespace {

// Masks off the file type bits: 0100644 becomes "0644".
std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::string readSecretFile(const std::string& path, const std::string& label) {
  const std::string prefix = label + " " + path + ": ";
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    throw ConfigError(prefix + "cannot be read (" + std::strerror(errno) + ")");
  }
  // Tested before opening, because opening a FIFO could block.
  if (!S_ISREG(status.st_mode)) throw ConfigError(prefix + "is not a file");
  // A secret others can read is no longer a secret, and one others can write is not ours.
  if ((status.st_mode & 077) != 0) {
    // Mode 0640 leaves 040 and is refused; 0600 and 0400 leave 0 and pass.
    throw ConfigError(prefix + "others than its owner may open it (mode " +
                      modeText(status.st_mode) +
                      "); make it readable only by its owner: chmod 600 " + path);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ConfigError(prefix + "cannot be read (" + std::strerror(errno) + ")");
  }
  std::string secret;
  std::getline(in, secret);
  // getline drops the "\n" but keeps the "\r" of a CRLF line end.
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (secret.empty()) throw ConfigError(prefix + "the first line is empty");
  return secret;
}

PoolPassword poolPassword(const ParsedCommandLine& parsed, const EnvironmentLookup& environment) {
  if (const auto file = parsed.option("pool-password-file")) {
    return {readSecretFile(*file, parsed.optionLabel("pool-password-file")),
            PoolPassword::Origin::file};
  }
  // A variable that is set but empty still counts and gives an empty password.
  if (auto value = environment("VANTORICK_POOL_PASSWORD")) {
    return {std::move(*value), PoolPassword::Origin::environment};
  }
  return {kPlaceholderPoolPassword, PoolPassword::Origin::placeholder};
}

}  // namespace vantorick
