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

}  // namespace vantorick
