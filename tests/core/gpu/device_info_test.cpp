/*
 * Checks how a device is described and chosen: the chip generation and family derived from raw
 * facts, the JSON form of MetalDeviceInfo, short architecture names and the default device. These
 * tests feed in made-up facts, except the last, which lists the devices of the machine it runs on.
 */
#include "core/gpu/device_info.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/gpu/device_selection.hpp"
#include "core/gpu/opencl/device.hpp"

namespace vantorick {
namespace {

TEST(DeviceInfoTest, GenerationComesFromWholeWordsOfTheName) {
  // A name counts as a whole word: "M10" and "m45" begin with known names but match nothing, and
  // the underscore in "m1_x" joins the word while the parentheses in "(M5)" end it. Case is
  // ignored, and of "m1" and "M3" in one name the result is m3.
  const std::pair<const char*, AppleSiliconGeneration> cases[] = {
      {"Apple M2 Pro", AppleSiliconGeneration::m2},
      {"Apple M10", AppleSiliconGeneration::unknown},
      {"apple m1 and M3", AppleSiliconGeneration::m3},
      {"Apple M4 Max", AppleSiliconGeneration::m4},
      {"chip m45", AppleSiliconGeneration::unknown},
      {"M6", AppleSiliconGeneration::m6},
      {"pthread-haswell-AMD EPYC", AppleSiliconGeneration::unknown},
      {"m1_x", AppleSiliconGeneration::unknown},
      {"(M5)", AppleSiliconGeneration::m5},
  };
  for (const auto& [name, generation] : cases) {
    EXPECT_EQ(appleSiliconGeneration(name), generation) << name;
  }
}

TEST(DeviceInfoTest, HighestKnownFamilyIgnoresFamiliesBelowSeven) {
  EXPECT_EQ(highestKnownAppleFamily({7, 9}), 9);
  EXPECT_EQ(highestKnownAppleFamily({}), std::nullopt);
  EXPECT_EQ(highestKnownAppleFamily({5, 6}), std::nullopt);
  EXPECT_EQ(highestKnownAppleFamily({7, 8, 9, 10}), 10);
}

TEST(DeviceInfoTest, JsonOmitsAbsentFieldsAndRoundTrips) {
  MetalDeviceInfo info;
  info.name = "Apple M3";
  info.architectureName = "applegpu_g15g";
  info.generation = AppleSiliconGeneration::m3;
  // This is 2^64 - 1, which a JSON number held as a double could not carry exactly.
  info.registryID = 18446744073709551615ULL;
  info.recommendedWorkingSetBytes = 1ULL << 34;
  info.maxBufferBytes = 1ULL << 33;
  info.unifiedMemory = true;
  const nlohmann::json listing = info;
  // The expected text fixes that unset optionals leave no key at all, rather than a null, and that
  // keys come out in alphabetical order.
  EXPECT_EQ(listing.dump(),
            R"({"architectureName":"applegpu_g15g","generation":"m3","maxBufferBytes":8589934592,)"
            R"("name":"Apple M3","recommendedWorkingSetBytes":17179869184,)"
            R"("registryID":18446744073709551615,"unifiedMemory":true})");
  EXPECT_EQ(listing.get<MetalDeviceInfo>(), info);

  // Setting the optional fields on the same object covers the other half: they now appear as keys
  // and survive the way back.
  info.highestKnownAppleFamily = 9;
  info.searchPipelineMaxThreads = 1024;
  info.buildPipelineMaxThreads = 512;
  info.searchThreadExecutionWidth = 32;
  info.buildThreadExecutionWidth = 32;
  const nlohmann::json solver = info;
  EXPECT_EQ(solver.at("highestKnownAppleFamily"), 9);
  EXPECT_EQ(solver.at("buildPipelineMaxThreads"), 512);
  EXPECT_EQ(solver.get<MetalDeviceInfo>(), info);
}

TEST(DeviceInfoTest, ArchitectureNamesAreShortAndStable) {
  EXPECT_EQ(gpu::architectureNameFor("Portable Computing Language", "pthread-haswell-AMD EPYC",
                                     "AuthenticAMD", std::nullopt, std::nullopt),
            "haswell");
  EXPECT_EQ(gpu::architectureNameFor("AMD Accelerated Parallel Processing", "gfx1030",
                                     "Advanced Micro Devices, Inc.", std::nullopt, std::nullopt),
            "gfx1030");
  // The two trailing numbers are joined after "sm_", so 8 and 6 give "sm_86"; the calls above pass
  // none and take the name from the device's text.
  EXPECT_EQ(gpu::architectureNameFor("NVIDIA CUDA", "NVIDIA GeForce RTX 3080", "NVIDIA Corporation",
                                     8, 6),
            "sm_86");
}

TEST(DeviceInfoTest, DefaultDevicePrefersGpusAndHonoursTheOverride) {
  std::vector<gpu::Device> devices(3);
  devices[0].facts.kind = gpu::DeviceKind::cpu;
  devices[1].facts.kind = gpu::DeviceKind::accelerator;
  devices[2].facts.kind = gpu::DeviceKind::gpu;
  EXPECT_EQ(gpu::defaultDeviceIndex(devices, std::nullopt), 2u);
  devices[2].facts.kind = gpu::DeviceKind::cpu;
  EXPECT_EQ(gpu::defaultDeviceIndex(devices, std::nullopt), 1u);
  // The override beats the ranking: index 0 is a CPU although an accelerator is present.
  EXPECT_EQ(gpu::defaultDeviceIndex(devices, std::string("0")), 0u);
  EXPECT_EQ(gpu::defaultDeviceIndex({}, std::nullopt), std::nullopt);
  // With three devices "3" is one past the end, and the last value does not fit in 32 bits.
  for (const char* bad : {"3", "-1", "x", "", "99999999999"}) {
    EXPECT_THROW(gpu::defaultDeviceIndex(devices, std::string(bad)), Error) << bad;
  }
}

// The machine's own devices: the listing never fails and describes each one.
TEST(DeviceInfoTest, ListingDescribesTheOpenCLDevices) {
  const auto devices = listDevices();
  ASSERT_FALSE(devices.empty()) << "the test machines have PoCL";
  for (const auto& d : devices) {
    EXPECT_FALSE(d.name.empty());
    EXPECT_FALSE(d.architectureName.empty());
    EXPECT_GT(d.recommendedWorkingSetBytes, 0u);
    EXPECT_GT(d.maxBufferBytes, 0u);
    // A plain listing leaves the pipeline limit unset.
    EXPECT_FALSE(d.searchPipelineMaxThreads.has_value());
  }
}

}  // namespace
}  // namespace vantorick
