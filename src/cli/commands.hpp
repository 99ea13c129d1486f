#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "cli/command_line.hpp"

namespace vantorick {

// What a command writes to: reports on `out`, warnings and progress on `err`.
struct CommandIO {
  std::ostream& out;
  std::ostream& err;
};

// Helpers of the devices listing.
std::string formatMemoryBytes(std::uint64_t bytes);

void runDevices(const ParsedCommandLine& parsed, CommandIO& io);
void runTemperature(const ParsedCommandLine& parsed, CommandIO& io);
void runTune(const ParsedCommandLine& parsed, CommandIO& io);
void runBenchmark(const ParsedCommandLine& parsed, CommandIO& io);
void runReplay(const ParsedCommandLine& parsed, CommandIO& io);
void runMine(const ParsedCommandLine& parsed, CommandIO& io);

}  // namespace vantorick
