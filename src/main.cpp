/*
 * Hands the arguments, without the program name, and the standard streams to run, whose result
 * becomes the exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cli/entry.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return vantorick::run(arguments, std::cout, std::cerr);
}
