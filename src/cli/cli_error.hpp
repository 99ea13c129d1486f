#pragma once

#include <string>

#include "core/common/error.hpp"

namespace vantorick {

// Errors of the command-line front end; the description is printed after "error: ".
class CLIError : public Error {
 public:
  enum class Kind { invalidArgument, missing, fixture, usage, invalidAddress, unavailable };

  static CLIError invalidArgument(const std::string& payload) {
    return {Kind::invalidArgument, "invalid argument: " + payload};
  }
  static CLIError missing(const std::string& option) {
    return {Kind::missing, "missing required option " + option};
  }
  static CLIError fixture(const std::string& payload) {
    return {Kind::fixture, "invalid replay fixture: " + payload};
  }
  static CLIError usage() { return {Kind::usage, "missing command"}; }
  static CLIError invalidAddress() {
    return {Kind::invalidAddress, "wallet is not a valid Ergo address for the selected network"};
  }
  // A command whose machinery is not part of this build yet.
  static CLIError unavailable(const std::string& command, const std::string& needs) {
    return {Kind::unavailable, "the " + command + " command is not available in this build yet (" +
                                   needs + " is not built)"};
  }

  Kind kind() const { return kind_; }

 private:
  CLIError(Kind kind, const std::string& description) : Error(description), kind_(kind) {}
  Kind kind_;
};

}  // namespace vantorick
