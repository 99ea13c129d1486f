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

}  // namespace vantorick
