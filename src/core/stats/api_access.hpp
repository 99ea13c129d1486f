#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/error.hpp"

namespace vantorick {

// The variable that holds the API token when no --api-token-file is given.
inline constexpr const char* kAPITokenVariable = "VANTORICK_API_TOKEN";

class APITokenError : public Error {
 public:
  enum class Kind { unreadable, shared, invalid };
  static APITokenError unreadable(const std::string& path, const std::string& reason) {
    return {Kind::unreadable, "Cannot read the API token file " + path + ": " + reason};
  }
  static APITokenError shared(const std::string& path) {
    return {Kind::shared, "The API token file " + path +
                              " must not be accessible to group or others (chmod 600 it)"};
  }
  // `source` names where the token came from, never the token.
  static APITokenError invalid(const std::string& source) {
    return {Kind::invalid, "The API token from " + source +
                               " must be 1 to 1024 printable ASCII characters without spaces"};
  }
  Kind kind() const { return kind_; }

 private:
  APITokenError(Kind kind, const std::string& description) : Error(description), kind_(kind) {}
  Kind kind_;
};

// The token every API request must carry: read from `file` when one is given (its mode must
// allow no group or other access), else the variable's value (null or empty: no token).
// Throws APITokenError.
std::optional<std::string> readAPIToken(const char* variableValue,
                                        const std::optional<std::string>& file);

// Whether an Authorization header value is "Bearer <token>"; compared in constant time.
bool carriesToken(std::optional<std::string_view> authorization, std::string_view token);

// Wrong or missing tokens per peer address: once an address has `budget` failures within the
// sliding `window`, it is refused until its oldest one leaves the window; other addresses are not
// affected. Not thread-safe: the server touches it on its queue only.
class AuthFailureBudget {
 public:
  using Clock = std::chrono::steady_clock;
  AuthFailureBudget(std::size_t budget, Clock::duration window, std::size_t maximumAddresses = 4096)
      : budget_(budget), window_(window), maximumAddresses_(maximumAddresses) {}

  // How long `address` must wait before it may try again; none when it may try now.
  std::optional<std::chrono::seconds> refusal(const std::string& address, Clock::time_point now);
  void recordFailure(const std::string& address, Clock::time_point now);
  std::size_t trackedAddresses() const { return failures_.size(); }

 private:
  void forgetExpired(Clock::time_point now);

  std::size_t budget_;
  Clock::duration window_;
  std::size_t maximumAddresses_;
  // Failure times per address, oldest first, all within the window.
  std::map<std::string, std::deque<Clock::time_point>> failures_;
};

}  // namespace vantorick
