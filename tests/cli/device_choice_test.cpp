#include "cli/device_choice.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/cli_test_support.hpp"
#include "core/gpu/device_info.hpp"
#include "core/gpu/device_selection.hpp"

namespace vantorick {
namespace {

using testing_support::errorOutput;
using testing_support::runCli;

constexpr const char* kMainnetWallet = "9fRAWhdxEsTcdb8PhGNrZfwqa65zfkuYHAMmkQLcic1gdLSV5vA";

std::vector<gpu::Device> rig() {
  std::vector<gpu::Device> devices(3);
  const char* names[] = {"cpu device", "first card", "second card"};
  for (std::size_t i = 0; i < devices.size(); ++i) {
    devices[i].facts.name = names[i];
    devices[i].facts.kind = i == 0 ? gpu::DeviceKind::cpu : gpu::DeviceKind::gpu;
  }
  return devices;
}

// Every selected device with its listing index, in the order the list names them.
TEST(DeviceChoiceTest, ChoosesEverySelectedDeviceWithItsIndex) {
  const std::optional<std::string> none;
  const struct {
    std::optional<std::string> option, environment;
    std::vector<std::size_t> indices;
  } cases[] = {
      {none, none, {1, 2}},  // every GPU, not the CPU device
      {std::string("2,0"), none, {2, 0}},
      {std::string("0"), std::string("1,2"), {0}},
      {none, std::string("2"), {2}},
      {std::string("all"), none, {0, 1, 2}},
  };
  const auto devices = rig();
  for (const auto& c : cases) {
    const auto chosen = chooseCommandDevices(devices, c.option, c.environment);
    std::vector<std::size_t> indices;
    for (const auto& selected : chosen) {
      indices.push_back(selected.index);
      EXPECT_EQ(selected.device.facts.name, devices[selected.index].facts.name);
    }
    EXPECT_EQ(indices, c.indices) << c.option.value_or("-") << " " << c.environment.value_or("-");
  }
  EXPECT_TRUE(chooseCommandDevices({}, none, none).empty());
  EXPECT_THROW(chooseCommandDevices(devices, std::string("1,1"), none), gpu::DeviceSelectionError);
}

// Each bad --devices text is a usage error of mine and benchmark, before anything starts.
TEST(DeviceChoiceTest, BadDeviceListsAreUsageErrors) {
  const std::size_t count = listDevices().size();
  const std::string countText = std::to_string(count) + (count == 1 ? " device" : " devices");
  const std::pair<std::string, std::string> cases[] = {
      {"999", "--devices: unknown device 999 (" + countText + ")"},
      {"0,0", "--devices: duplicate device 0"},
      {"0,,1", "--devices: empty element"},
      {",", "--devices: empty element"},
      {"all,0", "--devices: `all` cannot be mixed with indices"},
      {"first", "--devices: \"first\" is not a device index or PCI bus id"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"mine", "--pool", "stratum+tcp://127.0.0.1:1", "--wallet", kMainnetWallet},
      {"benchmark", "--duration", "1"},
  };
  for (const auto& command : commands) {
    for (const auto& [text, message] : cases) {
      auto arguments = command;
      arguments.insert(arguments.end(), {"--devices", text});
      const auto result = runCli(arguments);
      EXPECT_EQ(result.status, 2) << command[0] << " " << text;
      EXPECT_EQ(result.err, errorOutput(message)) << command[0] << " " << text;
      EXPECT_EQ(result.out, "");
    }
  }
}

}  // namespace
}  // namespace vantorick
