/*
 * Tests how a text such as "2,0" or a PCI bus id becomes a list of device indices, and which
 * devices are taken when no text is given. The parser is tried alone first, against a device count
 * and then against a table of bus ids. After that come selectDevices, which picks between option,
 * environment and default, and defaultDeviceIndex, which reduces the outcome to one device. Errors
 * are compared by kind and by full message, so a change of wording shows up here.
 */
#include "core/gpu/device_selection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorick::gpu {
namespace {

using Kind = DeviceSelectionError::Kind;
using Indices = std::vector<std::size_t>;

// Sets the kind and leaves the other facts at their defaults; a test that needs a bus id adds it
// afterwards.
std::vector<Device> devicesOf(const std::vector<DeviceKind>& kinds) {
  std::vector<Device> devices(kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) devices[i].facts.kind = kinds[i];
  return devices;
}

TEST(DeviceSelectionTest, ListsNameDevicesInTheirOrder) {
  // The result keeps the order of the text, so "2,0" gives {2, 0} and not a sorted list. Leading
  // zeros are accepted, and "all" over zero devices is an empty list, not an error.
  const struct {
    const char* text;
    std::size_t count;
    Indices chosen;
  } cases[] = {
      {"all", 3, {0, 1, 2}},        {"all", 0, {}}, {"0", 1, {0}},
      {"2,0", 3, {2, 0}},           {"1", 3, {1}},  {"007", 8, {7}},
      {"0,1,2,3", 4, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDeviceList("--devices", c.text, c.count), c.chosen) << c.text;
  }
}

// Each bad list names its bad element, behind the name of where it came from.
TEST(DeviceSelectionTest, BadListsNameTheBadElement) {
  // Digits that are out of range are an unknown device, even when the number exceeds 32 bits,
  // while text that is not plain digits is not an index. Blanks are not trimmed, so "0, 1" fails
  // on " 1". Duplicates are found by value: in "1,0,01" the last element equals the first, and the
  // message says 1.
  const struct {
    const char* text;
    std::size_t count;
    Kind kind;
    const char* message;
  } cases[] = {
      {"", 2, Kind::emptyElement, "--devices: empty element"},
      {"0,,1", 2, Kind::emptyElement, "--devices: empty element"},
      {"0,", 2, Kind::emptyElement, "--devices: empty element"},
      {",0", 2, Kind::emptyElement, "--devices: empty element"},
      {"7", 2, Kind::unknownDevice, "--devices: unknown device 7 (2 devices)"},
      {"0,1", 1, Kind::unknownDevice, "--devices: unknown device 1 (1 device)"},
      {"0", 0, Kind::unknownDevice, "--devices: unknown device 0 (0 devices)"},
      {"99999999999", 2, Kind::unknownDevice, "--devices: unknown device 99999999999 (2 devices)"},
      {"1,1", 2, Kind::duplicateDevice, "--devices: duplicate device 1"},
      {"1,0,01", 2, Kind::duplicateDevice, "--devices: duplicate device 1"},
      {"all,0", 2, Kind::allMixed, "--devices: `all` cannot be mixed with indices"},
      {"0,all", 2, Kind::allMixed, "--devices: `all` cannot be mixed with indices"},
      {"all,all", 2, Kind::allMixed, "--devices: `all` cannot be mixed with indices"},
      {"x", 2, Kind::notAnIndex, "--devices: \"x\" is not a device index or PCI bus id"},
      {"-1", 2, Kind::notAnIndex, "--devices: \"-1\" is not a device index or PCI bus id"},
      {"0, 1", 2, Kind::notAnIndex, "--devices: \" 1\" is not a device index or PCI bus id"},
      {"ALL", 2, Kind::notAnIndex, "--devices: \"ALL\" is not a device index or PCI bus id"},
      {"0x1", 2, Kind::notAnIndex, "--devices: \"0x1\" is not a device index or PCI bus id"},
  };
  for (const auto& c : cases) {
    // A list that is wrongly accepted is recorded without leaving the test, so the remaining cases
    // still run.
    try {
      parseDeviceList("--devices", c.text, c.count);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const DeviceSelectionError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.text;
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(DeviceSelectionTest, DefaultIsEveryGpuElseTheOneDefaultDevice) {
  using enum DeviceKind;
  // One GPU is enough to leave out all other kinds. Without a GPU a single device is taken, the
  // first of the best kind present: {cpu, accelerator, accelerator} gives {1}, and a CPU goes
  // before a device of kind other.
  const struct {
    std::vector<DeviceKind> kinds;
    Indices chosen;
  } cases[] = {
      {{cpu, gpu, gpu}, {1, 2}},
      {{gpu, accelerator, gpu}, {0, 2}},
      {{cpu, accelerator, accelerator}, {1}},
      {{cpu, cpu, cpu}, {0}},  // never every CPU device
      {{other, cpu}, {1}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(defaultDeviceSelection(devicesOf(c.kinds)), c.chosen) << c.kinds.size();
  }
}

TEST(DeviceSelectionTest, TheOptionWinsOverTheEnvironmentOverTheDefault) {
  using enum DeviceKind;
  const auto devices = devicesOf({cpu, gpu, gpu});
  const std::optional<std::string> none;
  EXPECT_EQ(selectDevices(devices, none, none), (Indices{1, 2}));
  EXPECT_EQ(selectDevices(devices, none, std::string("0")), (Indices{0}));
  EXPECT_EQ(selectDevices(devices, none, std::string("2,0")), (Indices{2, 0}));
  EXPECT_EQ(selectDevices(devices, std::string("all"), std::string("0")), (Indices{0, 1, 2}));
  // A bad environment value does not matter once the option is given.
  EXPECT_EQ(selectDevices(devices, std::string("1"), std::string("x")), (Indices{1}));
  // With three devices the highest index is 2, so "3" is just past the end.
  EXPECT_THROW(selectDevices(devices, std::string("3"), none), DeviceSelectionError);
  try {
    selectDevices(devices, none, std::string("5"));
    ADD_FAILURE();
  } catch (const DeviceSelectionError& error) {
    // The message starts with the variable's name instead of the option's, which tells the user
    // which of the two to correct.
    EXPECT_STREQ(error.what(), "VANTORICK_DEVICE: unknown device 5 (3 devices)");
  }
}

// Three cards as a rig shows them: two with bus ids, one whose driver tells none.
const std::vector<std::optional<std::string>> kRigBusIds{"0000:03:00.0", std::nullopt,
                                                         "0001:0a:00.1"};

TEST(DeviceSelectionTest, BusIdsAndIndicesMixInOneList) {
  const struct {
    const char* text;
    Indices chosen;
  } cases[] = {
      {"0000:03:00.0", {0}},
      {"03:00.0", {0}},            // domain 0 left out
      {"0001:0A:00.1,1", {2, 1}},  // hex in either case, mixed with an index
      {"1,0001:0a:00.1,03:00.0", {1, 2, 0}},
      {"all", {0, 1, 2}},
  };
  for (const auto& c : cases) {
    // This overload takes one optional bus id per device; the position in the vector is the
    // device's index, so the count comes from its length.
    EXPECT_EQ(parseDeviceList("--devices", c.text, kRigBusIds), c.chosen) << c.text;
  }
}

TEST(DeviceSelectionTest, BadBusIdsNameTheDevicesPresent) {
  // A bus id without a domain means domain 0000, so "0a:00.1" does not match device 2, which sits
  // in domain 0001. "0,03:00.0" names device 0 in two ways and is a duplicate. Each field needs
  // its full width, which is why "3:00.0" is not taken as a bus id at all. The unknown-id message
  // repeats the id as typed and then lists what is there.
  const struct {
    const char* text;
    Kind kind;
    const char* message;
  } cases[] = {
      {"0000:04:00.0", Kind::unknownBusId,
       "--devices: no device has PCI bus id 0000:04:00.0; devices present: 0 (0000:03:00.0), "
       "1 (no bus id), 2 (0001:0a:00.1)"},
      {"0,0a:00.1", Kind::unknownBusId,  // domain 0 is not domain 1
       "--devices: no device has PCI bus id 0a:00.1; devices present: 0 (0000:03:00.0), "
       "1 (no bus id), 2 (0001:0a:00.1)"},
      {"0,03:00.0", Kind::duplicateDevice, "--devices: duplicate device 0"},
      {"03:00", Kind::notAnIndex, "--devices: \"03:00\" is not a device index or PCI bus id"},
      {"3:00.0", Kind::notAnIndex, "--devices: \"3:00.0\" is not a device index or PCI bus id"},
      {"03:00.g", Kind::notAnIndex, "--devices: \"03:00.g\" is not a device index or PCI bus id"},
      {"0000-03:00.0", Kind::notAnIndex,
       "--devices: \"0000-03:00.0\" is not a device index or PCI bus id"},
      {"03:00.0,all", Kind::allMixed, "--devices: `all` cannot be mixed with indices"},
  };
  for (const auto& c : cases) {
    try {
      parseDeviceList("--devices", c.text, kRigBusIds);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const DeviceSelectionError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.text;
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // With no devices the text is a word, so a message that ends with it is not left blank.
  EXPECT_EQ(presentDevicesText({}), "none");
}

TEST(DeviceSelectionTest, SelectionFindsDevicesByTheirBusIds) {
  auto devices = devicesOf({DeviceKind::gpu, DeviceKind::gpu});
  devices[1].facts.pciBusId = "0000:65:00.0";
  EXPECT_EQ(selectDevices(devices, std::string("65:00.0"), std::nullopt), (Indices{1}));
  // Device 0 has no bus id here and is still reachable by its index in the same list.
  EXPECT_EQ(selectDevices(devices, std::nullopt, std::string("0000:65:00.0,0")), (Indices{1, 0}));
  EXPECT_EQ(defaultDeviceIndex(devices, std::string("65:00.0")), 1u);
}

// The single-device default keeps reading VANTORICK_DEVICE: a list gives its first device.
TEST(DeviceSelectionTest, DefaultDeviceIndexTakesTheFirstOfAList) {
  using enum DeviceKind;
  const auto devices = devicesOf({cpu, gpu, gpu});
  EXPECT_EQ(defaultDeviceIndex(devices, std::string("2,0")), 2u);
  // The first of "all" is index 0, here the CPU, although with no text given the default would be
  // a GPU.
  EXPECT_EQ(defaultDeviceIndex(devices, std::string("all")), 0u);
  EXPECT_EQ(defaultDeviceIndex({}, std::string("all")), std::nullopt);
  // The whole list is checked before its first entry is used, so a duplicate further on still
  // throws.
  EXPECT_THROW(defaultDeviceIndex(devices, std::string("0,0")), DeviceSelectionError);
}

TEST(DeviceSelectionTest, PciBusIdsUseTheSysfsSpelling) {
  // Digits are lower-case hex, padded to four for the domain, two for bus and device and one for
  // the function. Four is a minimum: domain 0x10000 keeps its five digits.
  const struct {
    std::uint32_t domain, bus, device, function;
    const char* text;
  } cases[] = {
      {0, 3, 0, 0, "0000:03:00.0"},
      {0, 0x0a, 0x1f, 7, "0000:0a:1f.7"},
      {0x10000, 0xc1, 0, 1, "10000:c1:00.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pciBusIdText(c.domain, c.bus, c.device, c.function), c.text);
  }
}

}  // namespace
}  // namespace vantorick::gpu
