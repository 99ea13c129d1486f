#include "core/telemetry/nvml_reader.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace vantorick {
namespace {

// The fake library's cards: one with every reading, one without fan and power.
TEST(NvmlReaderTest, ReadsTheCardAtABusId) {
  NvmlReader reader(FAKE_NVML);
  ASSERT_TRUE(reader.loaded());
  const struct {
    const char* busId;
    GpuSensors expected;
  } cases[] = {
      {"0000:03:00.0", {64.0, 45.0, std::nullopt, 187.25}},
      {"0000:0a:00.0", {71.0, std::nullopt, std::nullopt, std::nullopt}},
      {"0000:05:00.0", {}},  // no such card
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(reader.read(c.busId), c.expected) << c.busId;
}

// No library, a library whose initialisation fails, one missing an entry point: every
// reading is empty and nothing throws.
TEST(NvmlReaderTest, AnUnusableLibraryGivesEmptyReadings) {
  for (const char* library : {"/nonexistent/libnvidia-ml.so.1", FAKE_NVML_INIT_FAILS,
                              FAKE_NVML_WITHOUT_POWER, "libvantorick-absent.so.1"}) {
    NvmlReader reader(library);
    EXPECT_FALSE(reader.loaded()) << library;
    EXPECT_TRUE(reader.read("0000:03:00.0").empty()) << library;
  }
}

// Every initialisation is matched by a shutdown when the reader goes.
TEST(NvmlReaderTest, ShutsNvmlDownWhenReleased) {
  void* library = dlopen(FAKE_NVML, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr);
  const auto liveInits = reinterpret_cast<int (*)()>(dlsym(library, "fakeNvmlLiveInits"));
  ASSERT_NE(liveInits, nullptr);
  {
    NvmlReader reader(FAKE_NVML);
    EXPECT_EQ(liveInits(), 1);
  }
  EXPECT_EQ(liveInits(), 0);
  dlclose(library);
}

}  // namespace
}  // namespace vantorick
