/*
 * Checks what HwmonReader makes of sensor files by building small sysfs-shaped trees on disk. Each
 * test fills a FakeSysfs, gives its root to a reader, asks for one bus id and compares the
 * readings. The tests cover which file wins when several could answer, the conversion of raw
 * values, the link from bus entry to device, and ids that must be refused.
 */
#include "core/telemetry/hwmon_reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

namespace vantorick {
namespace {

namespace fs = std::filesystem;

// A sysfs-shaped tree in a temporary directory, removed at the end of the test.
class FakeSysfs {
 public:
  FakeSysfs() {
    std::string pattern = (fs::temp_directory_path() / "vantorick-hwmon-XXXXXX");
    // mkdtemp replaces the six X in place and returns a pointer into the same buffer, so the
    // pattern has to be a writable string that lives until root_ has copied it.
    root_ = mkdtemp(pattern.data());
  }
  ~FakeSysfs() { fs::remove_all(root_); }
  void add(const std::string& relative, const std::string& contents) {
    const auto file = root_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << contents;
  }
  // As on a real system: the bus entry is a link to the device's place in the device tree.
  void linkDevice(const std::string& busId, const std::string& devicePath) {
    fs::create_directories(root_ / devicePath);
    fs::create_directories(root_ / "bus/pci/devices");
    // The link is followed only when a path is opened, so sensor files may be added under the
    // device path after this call.
    fs::create_directory_symlink(root_ / devicePath, root_ / "bus/pci/devices" / busId);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

using Files = std::vector<std::pair<std::string, std::string>>;

TEST(HwmonReaderTest, ReadsTemperatureFanAndPowerOfTheCard) {
  const std::string card = "bus/pci/devices/0000:03:00.0/hwmon/hwmon2/";
  // Raw values are in thousandths of a degree and millionths of a watt: 61000 gives 61.0 and
  // 187250000 gives 187.25. The fan percentage is pwm1 over its maximum, so 102 of 255 gives 40.0;
  // without pwm1_max the maximum is taken as 255, and 51 gives 20.0.
  const struct {
    const char* what;
    Files files;
    GpuSensors expected;
  } cases[] = {
      {"a current amdgpu card: edge preferred over junction and memory",
       {{card + "temp1_input", "61000\n"},
        {card + "temp1_label", "edge\n"},
        {card + "temp2_input", "74000\n"},
        {card + "temp2_label", "junction\n"},
        {card + "temp3_input", "80000\n"},
        {card + "temp3_label", "mem\n"},
        {card + "fan1_input", "1830\n"},
        {card + "pwm1", "102\n"},
        {card + "pwm1_max", "255\n"},
        {card + "power1_average", "187250000\n"}},
       {61.0, 40.0, 1830.0, 187.25}},
      {"edge found past other labels",
       {{card + "temp1_input", "80000\n"},
        {card + "temp1_label", "mem\n"},
        {card + "temp2_input", "55500\n"},
        {card + "temp2_label", "edge\n"}},
       {55.5, std::nullopt, std::nullopt, std::nullopt}},
      {"junction when there is no edge",
       {{card + "temp1_input", "80000\n"},
        {card + "temp1_label", "mem\n"},
        {card + "temp2_input", "72000\n"},
        {card + "temp2_label", "junction\n"}},
       {72.0, std::nullopt, std::nullopt, std::nullopt}},
      {"an old card: unlabelled temp1, power1_input, pwm without its maximum",
       {{card + "temp1_input", "48000\n"},
        {card + "pwm1", "51\n"},
        {card + "power1_input", "95500000\n"}},
       {48.0, 20.0, std::nullopt, 95.5}},
      {"power1_average wins over power1_input",
       {{card + "power1_average", "100000000\n"}, {card + "power1_input", "150000000\n"}},
       {std::nullopt, std::nullopt, std::nullopt, 100.0}},
      {"unreadable values are left out",
       {{card + "temp1_input", "hot\n"},
        {card + "fan1_input", "\n"},
        {card + "pwm1", "12x\n"},
        {card + "power1_average", "-\n"}},
       {}},
      {"a pwm maximum of zero gives no percentage",
       {{card + "pwm1", "100\n"}, {card + "pwm1_max", "0\n"}},
       {}},
      {"another card's sensors are not this card's",
       {{"bus/pci/devices/0000:04:00.0/hwmon/hwmon3/temp1_input", "61000\n"}},
       {}},
      {"a card without hwmon", {{"bus/pci/devices/0000:03:00.0/vendor", "0x1002\n"}}, {}},
      {"no sysfs at all", {}, {}},
  };
  for (const auto& c : cases) {
    // A new tree for each case keeps the files of one card from answering for the next.
    FakeSysfs sysfs;
    for (const auto& [path, contents] : c.files) sysfs.add(path, contents);
    EXPECT_EQ(HwmonReader(sysfs.root()).read("0000:03:00.0"), c.expected) << c.what;
  }
}

TEST(HwmonReaderTest, FollowsTheBusLinkIntoTheDeviceTree) {
  FakeSysfs sysfs;
  const std::string device = "devices/pci0000:00/0000:00:03.1/0000:0b:00.0";
  sysfs.linkDevice("0000:0b:00.0", device);
  sysfs.add(device + "/hwmon/hwmon5/temp1_input", "66000\n");
  sysfs.add(device + "/hwmon/hwmon5/temp1_label", "edge\n");
  // Bus ids are lower-case in sysfs; a driver may report them upper-case.
  for (const char* id : {"0000:0b:00.0", "0000:0B:00.0"}) {
    EXPECT_EQ(HwmonReader(sysfs.root()).read(id).temperatureCelsius, 66.0) << id;
  }
}

// Text that is not a bus id never becomes a path.
TEST(HwmonReaderTest, RejectsTextThatIsNotABusId) {
  FakeSysfs sysfs;
  // Readings are planted where the ids "../../secret" and "x" would lead if they were joined to
  // the devices directory, so for these two an empty result comes from refusing the text and not
  // from a missing file.
  sysfs.add("bus/pci/devices/../../secret/hwmon/hwmon0/temp1_input", "50000\n");
  sysfs.add("bus/pci/devices/x/hwmon/hwmon0/temp1_input", "50000\n");
  for (const char* id : {"", "../../secret", "x", "0000:03:00.0/../x"}) {
    EXPECT_TRUE(HwmonReader(sysfs.root()).read(id).empty()) << id;
  }
}

}  // namespace
}  // namespace vantorick
