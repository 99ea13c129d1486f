/*
 * Turns a device list such as "0,0000:01:00.0" or "all" into indices into the present devices.
 * `selectDevices` prefers the option, then the environment value, then the default choice; the two
 * texts go through `parseDeviceList`, which resolves its elements with `findDevice`. A bad list
 * throws `DeviceSelectionError` with the source of the text named first in the message.
 */
#include "core/gpu/device_selection.hpp"

#include <algorithm>

namespace vantorick::gpu {
namespace {

// Empty parts are kept, so the caller can reject them: "0,,1" gives three parts and an empty text
// gives one.
std::vector<std::string_view> splitOnCommas(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto comma = text.find(',');
    parts.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    text.remove_prefix(comma + 1);
  }
}

std::string countText(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " device" : " devices");
}

bool hexDigits(std::string_view text, std::size_t count) {
  return text.size() == count && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// True for an empty text as well, so callers must rule that out first, as `findDevice` and
// `parseDeviceList` do.
bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> normalizedBusId(std::string_view text) {
  // Used when the text has no domain: "0A:00.0" becomes "0000:0a:00.0". The long form has 12
  // characters, 5 for domain and colon and 7 for the rest, so the length tells the two apart.
  std::string domain = "0000";
  // "dddd:bb:dd.f" or "bb:dd.f".
  if (text.size() == 12) {
    if (!hexDigits(text.substr(0, 4), 4) || text[4] != ':') return std::nullopt;
    domain = std::string(text.substr(0, 4));
    text.remove_prefix(5);
  }
  if (text.size() != 7 || text[2] != ':' || text[5] != '.' || !hexDigits(text.substr(0, 2), 2) ||
      !hexDigits(text.substr(3, 2), 2) || !hexDigits(text.substr(6, 1), 1)) {
    return std::nullopt;
  }
  std::string id = domain + ":" + std::string(text);
  // Lower case throughout, so that two ids can be compared as plain strings.
  for (char& c : id) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  return id;
}

std::string presentDevicesText(const std::vector<std::optional<std::string>>& busIds) {
  if (busIds.empty()) return "none";
  std::string text;
  for (std::size_t i = 0; i < busIds.size(); ++i) {
    // Gives, for example, "0 (0000:01:00.0), 1 (no bus id)".
    text.append(i == 0 ? "" : ", ")
        .append(std::to_string(i))
        .append(" (")
        .append(busIds[i].value_or("no bus id"))
        .append(")");
  }
  return text;
}

std::vector<std::optional<std::string>> busIdsOf(const std::vector<Device>& devices) {
  std::vector<std::optional<std::string>> ids;
  for (const auto& device : devices) ids.push_back(device.facts.pciBusId);
  return ids;
}

// Returns nothing for a well-formed element that matches no device and throws for one that is
// neither an index nor a bus id. Digits are tried first, which is unambiguous because a bus id
// contains colons.
std::optional<std::size_t> findDevice(std::string_view source, std::string_view element,
                                      const std::vector<std::optional<std::string>>& busIds) {
  if (!element.empty() && allDigits(element)) {
    // Past nine digits no index can be valid.
    const std::size_t index =
        element.size() <= 9 ? std::stoul(std::string(element)) : busIds.size();
    if (index >= busIds.size()) return std::nullopt;
    return index;
  }
  const auto id = normalizedBusId(element);
  if (!id) {
    throw DeviceSelectionError(DeviceSelectionError::Kind::notAnIndex,
                               std::string(source) + ": \"" + std::string(element) +
                                   "\" is not a device index or PCI bus id");
  }
  for (std::size_t i = 0; i < busIds.size(); ++i) {
    // The device's own id is normalized too, so letter case or a missing domain does not prevent a
    // match. Devices without a readable id are passed over.
    if (busIds[i] && normalizedBusId(*busIds[i]) == id) return i;
  }
  return std::nullopt;
}

std::vector<std::size_t> parseDeviceList(std::string_view source, std::string_view text,
                                         std::size_t deviceCount) {
  // With only a count there are no bus ids to compare, so an element that is a valid bus id ends
  // as an unknown one.
  return parseDeviceList(source, text, std::vector<std::optional<std::string>>(deviceCount));
}

std::vector<std::size_t> parseDeviceList(std::string_view source, std::string_view text,
                                         const std::vector<std::optional<std::string>>& busIds) {
  using Kind = DeviceSelectionError::Kind;
  const std::size_t deviceCount = busIds.size();
  const std::string prefix = std::string(source) + ": ";
  const auto parts = splitOnCommas(text);
  // With no devices present, "all" gives an empty list and not an error.
  if (parts.size() == 1 && parts.front() == "all") {
    std::vector<std::size_t> every(deviceCount);
    for (std::size_t i = 0; i < deviceCount; ++i) every[i] = i;
    return every;
  }
  std::vector<std::size_t> chosen;
  for (const std::string_view part : parts) {
    if (part.empty()) throw DeviceSelectionError(Kind::emptyElement, prefix + "empty element");
    if (part == "all") {
      throw DeviceSelectionError(Kind::allMixed, prefix + "`all` cannot be mixed with indices");
    }
    const auto found = findDevice(source, part, busIds);
    // The same empty result gets its message by the form of the element: an index is answered with
    // the device count, a bus id with the ids that are present.
    if (!found && allDigits(part)) {
      throw DeviceSelectionError(
          Kind::unknownDevice,
          prefix + "unknown device " + std::string(part) + " (" + countText(deviceCount) + ")");
    }
    if (!found) {
      throw DeviceSelectionError(Kind::unknownBusId,
                                 prefix + "no device has PCI bus id " + std::string(part) +
                                     "; devices present: " + presentDevicesText(busIds));
    }
    const std::size_t index = *found;
    // Compares resolved indices and not texts, so naming one device by its index and again by its
    // bus id is a duplicate. The result keeps the order of the list.
    if (std::find(chosen.begin(), chosen.end(), index) != chosen.end()) {
      throw DeviceSelectionError(Kind::duplicateDevice,
                                 prefix + "duplicate device " + std::to_string(index));
    }
    chosen.push_back(index);
  }
  return chosen;
}

std::vector<std::size_t> defaultDeviceSelection(const std::vector<Device>& devices) {
  std::vector<std::size_t> gpus;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].facts.kind == DeviceKind::gpu) gpus.push_back(i);
  }
  if (!gpus.empty()) return gpus;
  // No GPU is present here, so this finds the first accelerator, or else the first CPU.
  const auto single = defaultDeviceIndex(devices, std::nullopt);
  return single ? std::vector<std::size_t>{*single} : std::vector<std::size_t>{};
}

std::vector<std::size_t> selectDevices(const std::vector<Device>& devices,
                                       const std::optional<std::string>& option,
                                       const std::optional<std::string>& environment) {
  // A value that is set decides alone: if it is malformed, the error is thrown and the next source
  // is not tried.
  if (option) return parseDeviceList("--devices", *option, busIdsOf(devices));
  if (environment) return parseDeviceList("VANTORICK_DEVICE", *environment, busIdsOf(devices));
  return defaultDeviceSelection(devices);
}

std::optional<std::size_t> defaultDeviceIndex(const std::vector<Device>& devices,
                                              const std::optional<std::string>& overrideIndex) {
  if (overrideIndex) {
    const auto chosen = parseDeviceList("VANTORICK_DEVICE", *overrideIndex, busIdsOf(devices));
    // Happens only for "all" with no devices; other texts give at least one index or throw.
    if (chosen.empty()) return std::nullopt;
    return chosen.front();
  }
  // The kind is the outer loop, so a GPU at index 2 is preferred to a CPU at index 0.
  for (const DeviceKind kind : {DeviceKind::gpu, DeviceKind::accelerator, DeviceKind::cpu}) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (devices[i].facts.kind == kind) return i;
    }
  }
  return std::nullopt;
}

}  // namespace vantorick::gpu
