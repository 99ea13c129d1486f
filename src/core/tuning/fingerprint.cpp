/*
 * Builds the fingerprint of a GPU and its operating system and converts it to and from JSON. The
 * system part comes from the kernel's own identification, with the distribution's name as a second
 * choice. Reading is strict: apart from the optional family, a field that is absent or has an
 * unknown generation name is not replaced by a default.
 */
#include "core/tuning/fingerprint.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/tuning/strict_json.hpp"

namespace vantorick {

GPUArchitectureFingerprint GPUArchitectureFingerprint::make(
    std::string deviceName, std::string architectureName,
    std::optional<std::int64_t> highestKnownAppleFamily,
    std::optional<AppleSiliconGeneration> generation, std::int64_t searchThreadExecutionWidth,
    std::int64_t searchMaxThreadsPerThreadgroup, std::int64_t buildThreadExecutionWidth,
    std::int64_t buildMaxThreadsPerThreadgroup, std::string operatingSystemBuild) {
  GPUArchitectureFingerprint fingerprint;
  // A generation given by the caller wins over one derived from the name. This must run before the
  // next line, which moves deviceName away.
  fingerprint.generation = generation ? *generation : generationFor(deviceName);
  fingerprint.deviceName = std::move(deviceName);
  fingerprint.architectureName = std::move(architectureName);
  fingerprint.highestKnownAppleFamily = highestKnownAppleFamily;
  fingerprint.searchThreadExecutionWidth = searchThreadExecutionWidth;
  fingerprint.searchMaxThreadsPerThreadgroup = searchMaxThreadsPerThreadgroup;
  fingerprint.buildThreadExecutionWidth = buildThreadExecutionWidth;
  fingerprint.buildMaxThreadsPerThreadgroup = buildMaxThreadsPerThreadgroup;
  fingerprint.operatingSystemBuild = std::move(operatingSystemBuild);
  return fingerprint;
}

std::string GPUArchitectureFingerprint::currentOperatingSystemBuild() {
  utsname name{};
  if (uname(&name) == 0) {
    const std::string build = std::string(name.release) + " " + name.version;
    // The joining space is always there, so a length above 1 means that at least one of the two
    // parts has text.
    if (build.size() > 1) return build;
  }
  return operatingSystemVersionText();
}

// A family of 8 gives "apple8".
std::string GPUArchitectureFingerprint::familyName() const {
  return highestKnownAppleFamily ? "apple" + std::to_string(*highestKnownAppleFamily) : "unknown";
}

std::string operatingSystemVersionText() {
  std::ifstream release("/etc/os-release");
  std::string line;
  while (std::getline(release, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME=".
    std::string value = line.substr(12);
    // The size test keeps a lone quote from matching itself as both ends. Only a matching pair is
    // removed: "Debian" in double quotes becomes Debian.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // An empty name does not end the search; later lines are still tried.
    if (!value.empty()) return value;
  }
  // Reached when the file cannot be opened, since the loop then never runs, or when it holds no
  // usable name.
  utsname name{};
  if (uname(&name) == 0) return std::string(name.sysname) + " " + name.release;
  return "unknown";
}

void to_json(nlohmann::json& json, const GPUArchitectureFingerprint& fingerprint) {
  json = nlohmann::json::object();
  json["deviceName"] = fingerprint.deviceName;
  json["architectureName"] = fingerprint.architectureName;
  // An unset family leaves the key out, which from_json reads back as unset.
  if (fingerprint.highestKnownAppleFamily) {
    json["highestKnownAppleFamily"] = *fingerprint.highestKnownAppleFamily;
  }
  json["generation"] = std::string(text(fingerprint.generation));
  json["searchThreadExecutionWidth"] = fingerprint.searchThreadExecutionWidth;
  json["searchMaxThreadsPerThreadgroup"] = fingerprint.searchMaxThreadsPerThreadgroup;
  json["buildThreadExecutionWidth"] = fingerprint.buildThreadExecutionWidth;
  json["buildMaxThreadsPerThreadgroup"] = fingerprint.buildMaxThreadsPerThreadgroup;
  json["operatingSystemBuild"] = fingerprint.operatingSystemBuild;
}

// Fills the target field by field, so after an exception it may hold a mix of old and new values
// and should be discarded.
void from_json(const nlohmann::json& json, GPUArchitectureFingerprint& fingerprint) {
  fingerprint.deviceName = strict_json::text(json, "deviceName");
  fingerprint.architectureName = strict_json::text(json, "architectureName");
  const auto family = json.find("highestKnownAppleFamily");
  // A missing key and an explicit null both mean unset. The reset matters when the target already
  // held a family.
  if (family == json.end() || family->is_null()) {
    fingerprint.highestKnownAppleFamily.reset();
  } else {
    fingerprint.highestKnownAppleFamily = strict_json::integer(json, "highestKnownAppleFamily");
  }
  const auto generation = fromText<AppleSiliconGeneration>(strict_json::text(json, "generation"));
  if (!generation) {
    throw nlohmann::json::other_error::create(501, "generation: unknown value", &json);
  }
  fingerprint.generation = *generation;
  fingerprint.searchThreadExecutionWidth = strict_json::integer(json, "searchThreadExecutionWidth");
  fingerprint.searchMaxThreadsPerThreadgroup =
      strict_json::integer(json, "searchMaxThreadsPerThreadgroup");
  fingerprint.buildThreadExecutionWidth = strict_json::integer(json, "buildThreadExecutionWidth");
  fingerprint.buildMaxThreadsPerThreadgroup =
      strict_json::integer(json, "buildMaxThreadsPerThreadgroup");
  fingerprint.operatingSystemBuild = strict_json::text(json, "operatingSystemBuild");
}

}  // namespace vantorick
