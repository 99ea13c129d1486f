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
  const auto text = runCli({"devices"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.err, "");
  if (devices.empty()) {
    EXPECT_EQ(text.out, "No Metal devices found\n");
  } else {
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'),
              static_cast<std::ptrdiff_t>(devices.size()));
    EXPECT_TRUE(text.out.starts_with(
        devices[0].name + "  architecture=" + devices[0].architectureName + "  generation="))
        << text.out;
    EXPECT_NE(text.out.find("  family=unknown  unified="), std::string::npos) << text.out;
  }

  const auto json = runCli({"devices", "--json"});
  EXPECT_EQ(json.status, 0);
  ASSERT_TRUE(json.out.ends_with("]\n"));
  const auto parsed = nlohmann::json::parse(json.out);
  ASSERT_TRUE(parsed.is_array());
  EXPECT_EQ(parsed.get<std::vector<MetalDeviceInfo>>(), devices);
  EXPECT_EQ(json.out, nlohmann::json(devices).dump(2) + "\n");
}

TEST(DevicesCommandTest, OptionErrors) {
  EXPECT_EQ(runCli({"devices", "--json", "--json"}).err,
            errorOutput("invalid argument: duplicate option --json"));
  EXPECT_EQ(runCli({"devices", "--all"}).err, errorOutput("invalid argument: --all"));
}

}  // namespace
}  // namespace vantorick
