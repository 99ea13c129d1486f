#pragma once

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vantorick {

// The first line of a small text file (a sysfs attribute), trailing white space removed; none
// when the file cannot be read.
inline std::optional<std::string> readFirstLine(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) return std::nullopt;
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

}  // namespace vantorick
