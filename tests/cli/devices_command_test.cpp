#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cli/cli_test_support.hpp"
#include "cli/commands.hpp"
#include "core/gpu/device_info.hpp"

namespace vantorick {
namespace {

using testing_support::errorOutput;
using testing_support::runCli;

TEST(DevicesCommandTest, MemorySizesUsePowersOf1024) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {1023, "1023 bytes"},
      {1024, "1 KB"},
      {1536, "1.5 KB"},
      {8589934592ULL, "8 GB"},
      {23128457216ULL, "21.54 GB"},
      {1048575, "1024 KB"},
      {1ULL << 40, "1 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(formatMemoryBytes(bytes), text) << bytes;
}

TEST(DevicesCommandTest, ListsEveryDeviceAsTextAndJson) {
  const auto devices = listDevices();
  const auto listed = listedDevices();
  ASSERT_EQ(listed.size(), devices.size());
  const auto text = runCli({"devices"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.err, "");
  if (devices.empty()) {
    EXPECT_EQ(text.out, "No Metal devices found\n");
  } else {
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'),
              static_cast<std::ptrdiff_t>(devices.size()));
    EXPECT_NE(text.out.find("  index=0  " + deviceLine(devices[0]) + "\n"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  family=unknown  unified="), std::string::npos) << text.out;
  }

  const auto json = runCli({"devices", "--json"});
  EXPECT_EQ(json.status, 0);
  ASSERT_TRUE(json.out.ends_with("]\n"));
  const auto parsed = nlohmann::json::parse(json.out);
  ASSERT_TRUE(parsed.is_array());
  ASSERT_EQ(parsed.size(), devices.size());
  // Every key of the device record is kept; the index and the bus id are added.
  EXPECT_EQ(parsed.get<std::vector<MetalDeviceInfo>>(), devices);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    auto record = parsed[i];
    EXPECT_EQ(record["index"], i);
    ASSERT_TRUE(record.contains("pci_bus_id"));
    EXPECT_TRUE(record["pci_bus_id"].is_null() || record["pci_bus_id"].is_string());
    record.erase("index");
    record.erase("pci_bus_id");
    EXPECT_EQ(record, nlohmann::json(devices[i]));
  }
}

TEST(DevicesCommandTest, IndexAndBusIdAreAddedToEachEntry) {
  MetalDeviceInfo info;
  info.name = "Radeon RX 6800";
  info.architectureName = "gfx1030";
  info.recommendedWorkingSetBytes = 17163091968ULL;
  info.maxBufferBytes = 4244635648ULL;
  const std::string line =
      "Radeon RX 6800  architecture=gfx1030  generation=unknown  family=unknown  "
      "unified=false  working-set=15.98 GB  max-buffer=3.95 GB";
  const struct {
    ListedDevice device;
    std::string text;
    nlohmann::json busId;
  } cases[] = {
      {{2, info, "0000:03:00.0"}, "0000:03:00.0  index=2  " + line, "0000:03:00.0"},
      {{0, info, std::nullopt}, "-  index=0  " + line, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deviceListingLine(c.device), c.text);
    auto expected = nlohmann::json(info);
    expected["index"] = c.device.index;
    expected["pci_bus_id"] = c.busId;
    EXPECT_EQ(deviceListingJSON(c.device), expected);
  }
}

TEST(DevicesCommandTest, OptionErrors) {
  EXPECT_EQ(runCli({"devices", "--json", "--json"}).err,
            errorOutput("invalid argument: duplicate option --json"));
  EXPECT_EQ(runCli({"devices", "--all"}).err, errorOutput("invalid argument: --all"));
}

}  // namespace
}  // namespace vantorick
