#pragma once

#include <stdexcept>
#include <string>

namespace vantorick {

// Base of every error that reaches the user: what() is the user-visible description.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  std::string description() const { return what(); }
};

// A failure of the machine or its surroundings (a port in use), not of the command line: it is
// reported in one line, without the usage text.
class EnvironmentError : public Error {
 public:
  using Error::Error;
};

// An end of the run that a service manager must tell from other failures: reported like an
// EnvironmentError, with an exit status of its own.
class ExitStatusError : public EnvironmentError {
 public:
  ExitStatusError(const std::string& description, int status)
      : EnvironmentError(description), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

}  // namespace vantorick
