/*
 * Loads the API token, checks request headers against it, and limits repeated failures per peer
 * address. readAPIToken() takes the token from a file or a variable and validates it either way;
 * carriesToken() then judges one header. AuthFailureBudget keeps failure times in a map that
 * recordFailure() fills and refusal() trims and reads. Nothing here links the check to the budget,
 * so the caller reports failures itself, with times that do not run backwards.
 */
#include "core/stats/api_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

#include "core/common/secret_compare.hpp"

namespace vantorick {

namespace {

// The text of APITokenError::invalid states this limit too; change them together.
constexpr std::size_t kTokenLimit = 1024;

// A token goes into a header as it is: visible ASCII only.
bool isValidToken(std::string_view token) {
  return !token.empty() && token.size() <= kTokenLimit &&
         std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::string systemReason(int code) {
  return std::error_code(code, std::system_category()).message();
}

std::string readTokenFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs started later, and O_NOCTTY keeps a terminal
  // path from becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw APITokenError::unreadable(path, systemReason(errno));
  // Closes the descriptor on every way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The mode of the file actually opened, not of whatever the path names a moment later.
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw APITokenError::unreadable(path, systemReason(errno));
  if (!S_ISREG(status.st_mode)) throw APITokenError::unreadable(path, "not a regular file");
  // Any permission bit for group or others is enough to refuse: 0600 and 0400 pass, 0640 does not.
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) throw APITokenError::shared(path);
  std::string content;
  char buffer[512];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before it delivered data, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw APITokenError::unreadable(path, systemReason(errno));
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // The two extra bytes leave room for a final CR LF after a token of full length. Checking
    // inside the loop stops a huge file early.
    if (content.size() > kTokenLimit + 2) throw APITokenError::invalid(path);
  }
  // Editors end the file with a line break.
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
  return content;
}

}  // namespace

std::optional<std::string> readAPIToken(const char* variableValue,
                                        const std::optional<std::string>& file) {
  // A given file takes precedence over the variable, and an empty one is an error, not a missing
  // token.
  if (file) {
    std::string token = readTokenFile(*file);
    if (!isValidToken(token)) throw APITokenError::invalid(*file);
    return token;
  }
  if (variableValue == nullptr || *variableValue == '\0') return std::nullopt;
  if (!isValidToken(variableValue)) throw APITokenError::invalid(kAPITokenVariable);
  return std::string(variableValue);
}

bool carriesToken(std::optional<std::string_view> authorization, std::string_view token) {
  if (!authorization) return false;
  // Lower case, because the header is lowered before comparison; the trailing space is part of the
  // match.
  constexpr std::string_view scheme = "bearer ";
  std::string_view value = *authorization;
  if (value.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != scheme[i]) return false;
  }
  // Further spaces are skipped as well, which is unambiguous because a valid token contains none.
  value.remove_prefix(scheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return constantTimeEquals(token, value);
}

std::optional<std::chrono::seconds> AuthFailureBudget::refusal(const std::string& address,
                                                               Clock::time_point now) {
  const auto found = failures_.find(address);
  if (found == failures_.end()) return std::nullopt;
  // Times are oldest first, so expired ones leave from the front. A failure exactly one window old
  // no longer counts.
  auto& times = found->second;
  while (!times.empty() && now - times.front() >= window_) times.pop_front();
  if (times.empty()) {
    // An address without recent failures gives up its place, so it does not count towards
    // maximumAddresses_.
    failures_.erase(found);
    return std::nullopt;
  }
  if (times.size() < budget_) return std::nullopt;
  // With a budget of 3, a window of 60 s and failures at 0, 10 and 20 s, a call at 20.5 s finds
  // 39.5 s left and returns 40 s.
  const auto wait = times.front() + window_ - now;
  // Rounded up: a client that waits exactly this long is let in.
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(wait));
}

void AuthFailureBudget::recordFailure(const std::string& address, Clock::time_point now) {
  // An address already in the map needs no new place, so only a new one can push another out.
  if (!failures_.contains(address) && failures_.size() >= maximumAddresses_) {
    // This also removes entries without times, so back() in the search below has an element to
    // return.
    forgetExpired(now);
    // Still full: the address whose latest failure is oldest makes room.
    if (failures_.size() >= maximumAddresses_) {
      const auto oldest = std::min_element(
          failures_.begin(), failures_.end(),
          [](const auto& a, const auto& b) { return a.second.back() < b.second.back(); });
      failures_.erase(oldest);
    }
  }
  auto& times = failures_[address];
  // Only the newest budget_ times are kept. That is enough for refusal(), since the oldest of them
  // is the one whose expiry brings the count below the budget.
  times.push_back(now);
  while (times.size() > budget_) times.pop_front();
}

void AuthFailureBudget::forgetExpired(Clock::time_point now) {
  std::erase_if(failures_, [&](const auto& entry) {
    // The newest failure decides: an entry stays while at least that one is inside the window.
    return entry.second.empty() || now - entry.second.back() >= window_;
  });
}

}  // namespace vantorick
