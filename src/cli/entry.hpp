#pragma once

#include <ostream>
#include <span>
#include <string>

namespace vantorick {

// Runs one command; gives the process exit status (0 on success, 2 on any error).
int run(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);

}  // namespace vantorick
