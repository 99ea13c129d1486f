/*
 * Turns the OpenCL facts of a device into a `MetalDeviceInfo` and converts such records to and
 * from JSON. The chip generation is read from the device name and the Apple GPU family follows
 * from the generation, so a name without a known token yields neither. Optional fields are left
 * out of the JSON when unset and read back as unset, while the other fields must be present.
 */
#include "core/gpu/device_info.hpp"

#include "core/common/text.hpp"

#include <cctype>
#include <nlohmann/json.hpp>

namespace vantorick {
namespace {

bool isWordCharacter(char c) {
  // The cast is needed: a negative `char`, such as a byte of UTF-8 text, is undefined input for
  // `isalnum`.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool containsWord(std::string_view text, std::string_view word) {
  // Both neighbours of a match are checked: in "apple m10" the "m1" is followed by a digit and
  // does not count, in "apple m1 pro" it does. The search goes on one character later, so "m10 m1"
  // still matches at its second word.
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool startsWord = at == 0 || !isWordCharacter(text[at - 1]);
    const auto end = at + word.size();
    const bool endsWord = end == text.size() || !isWordCharacter(text[end]);
    if (startsWord && endsWord) return true;
  }
  return false;
}

// Apple GPU families by generation: OpenCL cannot ask the device for them.
std::set<std::int64_t> appleFamiliesFor(AppleSiliconGeneration generation) {
  switch (generation) {
    case AppleSiliconGeneration::m1:
      return {7};
    case AppleSiliconGeneration::m2:
      return {7, 8};
    case AppleSiliconGeneration::m3:
    case AppleSiliconGeneration::m4:
      return {7, 8, 9};
    case AppleSiliconGeneration::m5:
    case AppleSiliconGeneration::m6:
      return {7, 8, 9, 10};
    case AppleSiliconGeneration::unknown:
      return {};
  }
  // Reached only by a value outside the enumerators. Without a `default` case the compiler can
  // warn when a new generation is not handled above.
  return {};
}

template <typename T>
void putOptional(nlohmann::json& json, const char* key, const std::optional<T>& value) {
  if (value) json[key] = *value;
}

template <typename T>
void getOptional(const nlohmann::json& json, const char* key, std::optional<T>& value) {
  const auto it = json.find(key);
  // A missing key and a null both clear the value, so nothing old remains in a record that is read
  // into again. A value of the wrong type throws.
  if (it == json.end() || it->is_null()) {
    value.reset();
  } else {
    value = it->get<T>();
  }
}

}  // namespace

AppleSiliconGeneration appleSiliconGeneration(std::string_view deviceName) {
  const std::string lower = asciiLower(deviceName);
  // The tokens are lower case, hence the lowered name. Their order matters only for a name with
  // two of them: "M1 M3" gives m3.
  constexpr std::pair<std::string_view, AppleSiliconGeneration> kTokens[] = {
      {"m6", AppleSiliconGeneration::m6}, {"m5", AppleSiliconGeneration::m5},
      {"m4", AppleSiliconGeneration::m4}, {"m3", AppleSiliconGeneration::m3},
      {"m2", AppleSiliconGeneration::m2}, {"m1", AppleSiliconGeneration::m1},
  };
  for (const auto& [token, generation] : kTokens) {
    if (containsWord(lower, token)) return generation;
  }
  return AppleSiliconGeneration::unknown;
}

std::optional<std::int64_t> highestKnownAppleFamily(const std::set<std::int64_t>& supported) {
  std::optional<std::int64_t> highest;
  // Goes from the newest family down and ignores those not listed: {7, 8} gives 8, while {6} or an
  // empty set gives none.
  for (const std::int64_t family : {10, 9, 8, 7}) {
    if (supported.contains(family) && !highest) highest = family;
  }
  return highest;
}

MetalDeviceInfo deviceInfo(const gpu::DeviceFacts& facts) {
  MetalDeviceInfo info;
  info.name = facts.name;
  info.architectureName = facts.architectureName;
  info.generation = appleSiliconGeneration(facts.name);
  // Both tests are needed, since the generation comes from the name alone: a CPU device with "M2"
  // in its name gets a generation but no GPU family.
  if (facts.kind == gpu::DeviceKind::gpu && facts.vendor.find("Apple") != std::string::npos) {
    info.highestKnownAppleFamily = highestKnownAppleFamily(appleFamiliesFor(info.generation));
  }
  info.registryID = facts.registryID;
  // OpenCL reports no recommended working set, so the global memory size is used in its place.
  info.recommendedWorkingSetBytes = facts.globalMemoryBytes;
  info.maxBufferBytes = facts.maxAllocationBytes;
  info.unifiedMemory = facts.unifiedMemory;
  return info;
}

std::vector<MetalDeviceInfo> listDevices() {
  std::vector<MetalDeviceInfo> infos;
  for (const auto& device : gpu::allDevices()) infos.push_back(deviceInfo(device.facts));
  return infos;
}

void to_json(nlohmann::json& json, const MetalDeviceInfo& info) {
  json = nlohmann::json::object();
  json["name"] = info.name;
  json["architectureName"] = info.architectureName;
  putOptional(json, "highestKnownAppleFamily", info.highestKnownAppleFamily);
  json["generation"] = std::string(text(info.generation));
  json["registryID"] = info.registryID;
  json["recommendedWorkingSetBytes"] = info.recommendedWorkingSetBytes;
  json["maxBufferBytes"] = info.maxBufferBytes;
  json["unifiedMemory"] = info.unifiedMemory;
  putOptional(json, "searchPipelineMaxThreads", info.searchPipelineMaxThreads);
  putOptional(json, "buildPipelineMaxThreads", info.buildPipelineMaxThreads);
  putOptional(json, "searchThreadExecutionWidth", info.searchThreadExecutionWidth);
  putOptional(json, "buildThreadExecutionWidth", info.buildThreadExecutionWidth);
}

// Fields are written as they are read, so an exception midway leaves `info` partly overwritten.
void from_json(const nlohmann::json& json, MetalDeviceInfo& info) {
  info.name = json.at("name").get<std::string>();
  info.architectureName = json.at("architectureName").get<std::string>();
  getOptional(json, "highestKnownAppleFamily", info.highestKnownAppleFamily);
  const auto generation =
      fromText<AppleSiliconGeneration>(json.at("generation").get<std::string>());
  if (!generation) {
    // Thrown as a JSON library error, so a caller that catches `nlohmann::json::exception` handles
    // it like a missing key.
    throw nlohmann::json::other_error::create(501, "generation: unknown value", &json);
  }
  info.generation = *generation;
  info.registryID = json.at("registryID").get<std::uint64_t>();
  info.recommendedWorkingSetBytes = json.at("recommendedWorkingSetBytes").get<std::uint64_t>();
  info.maxBufferBytes = json.at("maxBufferBytes").get<std::uint64_t>();
  info.unifiedMemory = json.at("unifiedMemory").get<bool>();
  getOptional(json, "searchPipelineMaxThreads", info.searchPipelineMaxThreads);
  getOptional(json, "buildPipelineMaxThreads", info.buildPipelineMaxThreads);
  getOptional(json, "searchThreadExecutionWidth", info.searchThreadExecutionWidth);
  getOptional(json, "buildThreadExecutionWidth", info.buildThreadExecutionWidth);
}

}  // namespace vantorick
