/*
 * Gives the command line one exception type. The constructor is private, so an error is made
 * through a named function that pairs a kind, for code to branch on, with the text to print.
 */
#pragma once

#include <string>

#include "core/common/error.hpp"

namespace vantorick {

// Errors of the command-line front end; the description is printed after "error: ".
class CLIError : public Error {
 public:
  enum class Kind { invalidArgument, missing, fixture, usage, invalidAddress };

  static CLIError invalidArgument(const std::string& payload) {
    return {Kind::invalidArgument, "invalid argument: " + payload};
  }
  // The option comes with its dashes and may carry more words, as when validateOptions passes "--x
  // value".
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

  Kind kind() const { return kind_; }

 private:
  CLIError(Kind kind, const std::string& description) : Error(description), kind_(kind) {}
  Kind kind_;
};

}  // namespace vantorick
